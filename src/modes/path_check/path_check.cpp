/*
 * Brings up a tunnel to the first saved relay and finds out two things: whether UDP sockets still
 * get DNS answers once a host route sends their destination into the tunnel, and whether the relay
 * passes echoes on to the internet. run_path_check does the set-up, has run_dns_part probe the
 * sockets before and after the route, then sends the echoes itself. Both fill one
 * PathCheckFindings, from which path_check_verdict alone decides the result, while the report
 * lines gather in the Context. The host route is put on and taken off separately for each part.
 * Set-up failures return early with a [FAIL] line and no verdict.
 */
#include "modes/path_check/path_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>
#include <thread>

#include "core/home.h"
#include "core/json.h"
#include "core/text.h"
#include "core/wg_conf.h"
#include "modes/modes.h"
#include "platform/sys.h"
#include "probe/icmp.h"
#include "routes/route_system.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_probe.h"

namespace trelvo {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr Ipv4 kDnsTarget = Ipv4::of(1, 1, 1, 1);
// Lies outside the host route, and is used for nothing but finding out which local address the
// system picks.
constexpr Ipv4 kLanProbe = Ipv4::of(8, 8, 4, 4);
const Ipv4Net kHostRoute{kDnsTarget, 32};
// The same single-address route as kHostRoute, in the form that start_tunnel and retrack_flows
// take. The two must stay equal.
const GameRoute kHostGameRoute{{1, 1, 1, 1}, 32};
constexpr const char* kQueryName[] = {"example", "com"};

// The check runs as root on a file in the user's folder: no link is followed, only a
// regular file of a sensible size is read. `absent` tells a missing file from one refused.
std::optional<std::string> read_user_document(const std::filesystem::path& path, bool& absent) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  // Nothing but ENOENT counts as absent. A link or a file without permission is a refusal, and the
  // caller then does not move on to the other file.
  absent = fd < 0 && errno == ENOENT;
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  // Asked of the open descriptor, not the path, so type and size belong to the very file that is
  // read below.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4 * 1024 * 1024) {
    text.emplace(static_cast<std::size_t>(st.st_size), '\0');
    // One read of at most the size seen above. If the file shrank meanwhile, the text is cut to
    // what came; if it grew, the rest is left out.
    ssize_t n = ::read(fd, text->data(), text->size());
    if (n < 0) text.reset();
    else text->resize(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// settings.json in the TrelvoHQ folder of the data folder. Read as it is: a byte-order
// mark makes it unreadable, and nothing else of the store's rules applies. Nothing writes
// that file any more: without it, the relays the window keeps in user-settings.json beside
// it are taken, read as the window's store reads them.
std::vector<RelayProfile> path_check_relays() {
  const auto data = app_data_dir();
  if (data.empty()) return {};
  bool absent = false;
  auto text = read_user_document(data / "TrelvoHQ" / "settings.json", absent);
  if (absent) {
    text = read_user_document(data / "TrelvoHQ" / "user-settings.json", absent);
    // The mark is dropped for this file alone. In settings.json it is still there at the next test
    // and ends in an empty list.
    if (text && text->starts_with(kBom)) text->erase(0, kBom.size());
  }
  if (!text || text->starts_with(kBom)) return {};
  auto doc = json_parse(*text);
  if (!doc) return {};
  return old_settings_relays(std::move(*doc));
}

std::string optional_text(const std::optional<std::string>& v) { return v ? "Some(" + *v + ")" : "None"; }

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// State that the probes of one run share. The id goes up before each probe, so a late answer to an
// earlier one cannot pass for an answer to the current one.
struct Context {
  SocketAddress target = SocketAddress::from_v4(kDnsTarget, 53);
  std::uint16_t id = 0;
  bool after_route_ok = true;
  std::vector<std::string> unanswered;
  std::vector<std::string> report;
};

// Sends one probe, adds its line to the report and, when no answer comes, keeps the label for the
// verdict. A connected socket gets no destination, so the datagram goes to its peer.
void dns_probe_line(Context& c, const std::string& label, const UdpSocket& s, bool connected) {
  ++c.id;
  auto rtt = dns_probe(s, connected ? std::nullopt : std::optional(c.target), c.id);
  c.report.push_back(fmt::format("  {:<26} {}", label, dns_probe_text(rtt)));
  if (!rtt) {
    c.after_route_ok = false;
    c.unanswered.push_back(label);
  }
}

// Connecting a UDP socket sends nothing; it makes the system choose a route and with it the source
// address, which is then read back. An IPv6 address or a failed step gives none.
std::optional<Ipv4> lan_address() {
  auto s = UdpSocket::open();
  if (!s || !s->connect(SocketAddress::from_v4(kLanProbe, 53))) return std::nullopt;
  auto local = s->local_address();
  if (!local || local->v6) return std::nullopt;
  return local->ipv4();
}

Result<UdpSocket> probe_socket(const SocketAddress& local, const std::optional<SocketAddress>& connect_to) {
  auto s = UdpSocket::bind(local);
  if (!s) return s;
  if (connect_to) TRELVO_TRY(s->connect(*connect_to));
  // dns_probe tests its own time limit between receives, so a receive has to return now and then
  // even when nothing arrives.
  TRELVO_TRY(s->set_recv_timeout(200ms));
  return s;
}

ProbeStats ten_echoes(IcmpHandle& icmp, Ipv4 to) { return ping_series(icmp, to, 10, 50ms, 1s); }

// Steps 14 to 19: the DNS probes before and after the host route.
void run_dns_part(Context& c, const Tunnel& tunnel, const std::optional<Ipv4>& lan, PathCheckFindings& f) {
  const std::uint64_t luid = tunnel.luid;
  c.report.push_back(fmt::format("\n== UDP to {}:53 ==", kDnsTarget.text()));
  const auto any = SocketAddress::from_v4(Ipv4{0}, 0);
  auto a = probe_socket(any, std::nullopt);
  // When the first socket fails, its error is carried over and no second one is opened, so the
  // report names the first cause.
  auto b = a ? probe_socket(any, c.target) : Result<UdpSocket>(fail(a.error()));
  if (!a || !b) {
    const auto& e = !a ? a.error() : b.error();
    c.report.push_back(fmt::format("[FAIL] sockets: {}", e.message));
    f.dns_not_run = fmt::format("the UDP sockets could not be opened ({})", e.message);
    return;
  }
  // Optional: without a LAN address or a bindable socket, the LAN-bound probe is left out and does
  // not count as a failure.
  std::optional<UdpSocket> sc;
  if (lan)
    if (auto s = probe_socket(SocketAddress::from_v4(*lan, 0), std::nullopt)) sc = std::move(*s);

  // These answers go into the report and not into the verdict. The probes also matter for what
  // follows: the sockets have already sent to the target by the ordinary way, like those of a game
  // in a match, when the route appears.
  const auto ra = dns_probe(*a, c.target, ++c.id);
  const auto rb = dns_probe(*b, std::nullopt, ++c.id);
  std::string rc = "-";
  if (sc) rc = dns_probe_text(dns_probe(*sc, c.target, ++c.id));
  c.report.push_back(fmt::format("before route: unconnected {} | connected {} | LAN-bound {}", dns_probe_text(ra),
                                 dns_probe_text(rb), rc));

  if (auto added = add_route(luid, kHostRoute); !added) {
    c.report.push_back(fmt::format("[FAIL] add route: {}", added.error().message));
    f.dns_not_run = fmt::format("the host route could not be added ({})", added.error().message);
    return;
  }
  // Needs the translation, so it is skipped when that could not be put in place. It has to come
  // after the route and before the probes that count.
  if (!f.no_translation) system_routes().retrack_flows({kHostGameRoute}, tunnel.address);
  std::this_thread::sleep_for(300ms);
  // Reported for the reader; the verdict rests on the answers, not on this lookup.
  const bool via_tunnel = best_route_luid(kDnsTarget) == luid;
  c.report.push_back(fmt::format("route added, the system sends {} via tunnel: {}", kDnsTarget.text(), via_tunnel));
  c.after_route_ok = true;
  c.report.push_back("after route (sockets opened BEFORE = game already in a match):");
  // The same sockets as before the route, on purpose: opening new ones here would no longer show
  // whether existing sockets follow it.
  dns_probe_line(c, "unconnected (sendto)", *a, false);
  dns_probe_line(c, "connected", *b, true);
  if (sc) dns_probe_line(c, "bound to LAN address", *sc, false);
  c.report.push_back("after route (socket opened AFTER = game started while ON):");
  if (auto d = UdpSocket::bind(any)) {
    (void)d->set_recv_timeout(200ms);
    dns_probe_line(c, "new unconnected socket", *d, false);
  }
  // Taken off so that run_path_check can add it afresh for its echoes. A failure is a warning and
  // leaves the probe results valid.
  if (auto removed = delete_route(luid, kHostRoute); !removed)
    c.report.push_back(fmt::format("[WARN] remove route: {}", removed.error().message));
  f.unanswered_after_route = c.unanswered;
}

}  // namespace

std::vector<std::uint8_t> dns_query(std::uint16_t id) {
  // The id goes first, high byte first: 0x1234 becomes 0x12, 0x34. Then come the flags with
  // recursion desired, a count of one question and three counts of zero, 12 bytes in all.
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1,
                                 0, 0, 0, 0, 0, 0};
  for (const char* label : kQueryName) {
    const std::string_view l(label);
    // Each label follows its length, as 7 "example" 3 "com". The zero that ends the name, type 1
    // and class 1 come after, which makes 12 + 8 + 4 + 5 = 29 bytes.
    q.push_back(static_cast<std::uint8_t>(l.size()));
    q.insert(q.end(), l.begin(), l.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

std::optional<double> dns_probe(const UdpSocket& socket, const std::optional<SocketAddress>& destination,
                                std::uint16_t id) {
  const auto query = dns_query(id);
  const auto start = steady::now();
  auto sent = destination ? socket.send_to(query, *destination) : socket.send(query);
  // A failed send looks the same to the caller as a missing answer.
  if (!sent) return std::nullopt;
  std::array<std::uint8_t, 1500> buf{};
  // The limit is tested between receives, so with the 200 ms receive timeout set in probe_socket a
  // probe without an answer can last about 1.7 s. Timeouts, receive errors and datagrams too short
  // for an id just go round again.
  while (steady::now() - start < 1500ms) {
    auto n = socket.recv(buf);
    if (!n || *n < 2) continue;
    if ((std::uint16_t(buf[0]) << 8 | buf[1]) != id) continue;
    return std::chrono::duration<double, std::milli>(steady::now() - start).count();
  }
  return std::nullopt;
}

std::string dns_probe_text(const std::optional<double>& rtt) {
  return rtt ? fmt::format("answer in {:.0f} ms", *rtt) : "NO ANSWER";
}

// The order of the tests matters. A relay that forwards nothing also leaves the sockets
// unanswered, so it is named first; unanswered sockets come next; a part that did not run is named
// when neither failed. A pass needs both parts to have run.
std::pair<bool, std::string> path_check_verdict(const PathCheckFindings& f) {
  const bool relay_forwards = f.relay_echo_sent && f.relay_echo_answered;
  if (f.relay_echo_sent && !f.relay_echo_answered)
    return {false, "BROKEN: the relay does not forward traffic to the internet"};
  if (!f.unanswered_after_route.empty()) {
    std::string which = join(f.unanswered_after_route, ", ");
    if (f.no_translation)
      which += fmt::format(" (without address translation, sockets opened before the route keep their own address: {})",
                           *f.no_translation);
    // With the echoes answered the relay is ruled out as the cause. Otherwise the text has to say
    // that it was not checked.
    if (relay_forwards)
      return {false, "BROKEN: the relay forwards traffic, but these sockets got no answer after the route: " + which};
    return {false, fmt::format("BROKEN: these sockets got no answer through the tunnel: {}; the relay itself was not "
                               "checked: {}",
                               which, f.relay_not_checked.value_or("unknown reason"))};
  }
  std::vector<std::string> not_run;
  if (f.dns_not_run) not_run.push_back("the socket probes did not run: " + *f.dns_not_run);
  if (f.relay_not_checked) not_run.push_back("the relay was not checked: " + *f.relay_not_checked);
  if (!not_run.empty()) return {false, "NOT CHECKED: " + join(not_run, "; ")};
  return {true, "the relay forwards traffic; sockets move into the tunnel and keep working"};
}

ModeReport run_path_check() {
  Context c;
  auto& report = c.report;
  auto done = [&](bool ok) { return ModeReport{ok, join(report, "\n")}; };
  report.push_back(fmt::format("Trelvo path check ({})", utc_now_text()));
  const auto relays = path_check_relays();
  if (relays.empty()) {
    report.push_back("[FAIL] no relay saved in settings.json");
    return done(false);
  }
  const RelayProfile& relay = relays[0];
  auto conf = parse_wg_conf(relay.conf);
  if (!conf) {
    report.push_back(fmt::format("[FAIL] relay config: {}", conf.error().message));
    return done(false);
  }
  auto resolved = resolve_endpoint_v4(*conf);
  if (!resolved) {
    report.push_back(fmt::format("[FAIL] relay endpoint: {}", resolved.error().message));
    return done(false);
  }
  const auto endpoint = SocketAddress::from_v4(
      Ipv4::of(resolved->ip[0], resolved->ip[1], resolved->ip[2], resolved->ip[3]), resolved->port);
  report.push_back(fmt::format("relay: {} ({})", relay.label, endpoint.text()));
  // Read before the tunnel exists, so that the answer is the address of the ordinary network.
  const auto lan = lan_address();
  report.push_back(fmt::format("LAN address: {}", optional_text(lan ? std::optional(lan->text()) : std::nullopt)));

  auto driver = load_wintun();
  if (!driver) {
    report.push_back(fmt::format("[FAIL] {}", driver.error().message));
    return done(false);
  }
  const auto pb = relay_probe_address(relay, *conf);
  const Ipv4 probe = Ipv4::of(pb[0], pb[1], pb[2], pb[3]);
  // The tunnel takes back only what its routes send.
  auto started = start_tunnel(**driver, *conf, endpoint, probe, {kHostGameRoute}, relay.multipath);
  if (!started) {
    report.push_back(fmt::format("[FAIL] tunnel: {}", started.error().message));
    return done(false);
  }
  Tunnel& tunnel = **started;
  if (!wait_handshake(tunnel, 6s)) {
    report.push_back("[FAIL] no WireGuard handshake");
    // The tunnel is running from here on, so a return has to drop it first.
    drop_tunnel(tunnel);
    return done(false);
  }
  const auto rtt = tunnel_handshake_rtt(tunnel);
  report.push_back(
      fmt::format("handshake ok (rtt {} ms)", optional_text(rtt ? std::optional(std::to_string(*rtt)) : std::nullopt)));

  PathCheckFindings findings;
  // The sockets this check opens stand in for the game's.
  system_routes().set_game_processes({static_cast<std::uint32_t>(::getpid())});
  // Has to be settled before run_dns_part, which retracks flows only when no_translation is empty.
  // A failure does not end the check: its reason is added to the verdict if sockets get no answer.
  if (auto nat = system_routes().add_translation(tunnel.address); nat) {
    report.push_back("address translation for sockets opened before the route: in place");
  } else {
    findings.no_translation = nat.error().message;
    report.push_back(fmt::format("[WARN] no address translation ({}): sockets opened before the route keep their own "
                                 "address",
                                 nat.error().message));
  }
  auto icmp = open_icmp();
  // The tunnel's address routes nothing by itself: the relay's own address needs its host route.
  if (icmp && add_route(tunnel.luid, Ipv4Net{probe, 32})) {
    report.push_back(
        fmt::format("ping relay inside the tunnel ({}): {}", probe.text(), fmt_probe_stats(ten_echoes(*icmp, probe))));
    (void)delete_route(tunnel.luid, Ipv4Net{probe, 32});
  }
  // A random first id makes it unlikely that an answer meant for an earlier run matches.
  std::random_device rd;
  c.id = static_cast<std::uint16_t>(rd());
  run_dns_part(c, tunnel, lan, findings);

  // run_dns_part has taken the route off again. Without it here the echoes would leave by the
  // ordinary way and say nothing about the relay.
  if (auto added = add_route(tunnel.luid, kHostRoute); !added) {
    findings.relay_not_checked = fmt::format("the host route for the echoes could not be added ({})", added.error().message);
  } else {
    if (icmp) {
      const auto through = ten_echoes(*icmp, kDnsTarget);
      report.push_back(fmt::format("\nping {} through the relay: {}", kDnsTarget.text(), fmt_probe_stats(through)));
      findings.relay_echo_sent = true;
      // One answer out of the ten is enough: the question is whether the relay forwards at all,
      // not how well.
      findings.relay_echo_answered = through.received > 0;
    } else {
      findings.relay_not_checked = fmt::format("no ICMP socket ({})", icmp.error().message);
    }
    (void)delete_route(tunnel.luid, kHostRoute);
  }
  // Sent after the host route is removed, as a figure to compare with the one through the relay.
  // The verdict does not use it.
  if (icmp)
    report.push_back(fmt::format("ping {} direct:            {}", kDnsTarget.text(), fmt_probe_stats(ten_echoes(*icmp, kDnsTarget))));

  // Uses the tunnel's address, so it comes before the tunnel is dropped.
  system_routes().remove_translation(tunnel.address);
  const auto [ok, verdict] = path_check_verdict(findings);
  report.push_back("\nRESULT: " + verdict);
  drop_tunnel(tunnel);
  if (icmp) close_icmp(*icmp);
  return done(ok);
}

}  // namespace trelvo
