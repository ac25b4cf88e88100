// Side by side in topology T (run it through tests/netns/with-topo.sh, or bench/tunnel_compare.sh):
// round-trip time to a game server through its game route, idle and beside a 10,000/s
// stream, packets per second, and how much of a back-to-back burst reaches the relay,
// through our tunnel and through a wireguard-go client tunnel to the same relay, with the
// ratios of the two; and through ours, the CPU per datagram with the kernel's address
// translation in place, for datagrams from the tunnel's address and from a socket bound to
// the LAN address (each one translated), beside the plain figure without the rule.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "core/wg_conf.h"
#include "netns/topo.h"
#include "platform/sys.h"
#include "probe/icmp.h"
#include "routes/route_system.h"
#include "tunnel/tunnel_probe.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr Ipv4 relay_tunnel_ip = Ipv4::of(10, 66, 0, 1);
// through_ours gives the tunnel this same address in its config; the two must agree, because the
// translation rule is added for this one.
constexpr Ipv4 our_address = Ipv4::of(10, 66, 0, 2);
// The game server: pings and datagrams reach it through the game route.
constexpr Ipv4 sink = Ipv4::of(203, 0, 113, 9);
// The same /24 as game_route in another type. This one is the plain route added once the tunnel is
// up, and measure_as_a_session takes it away again.
const Ipv4Net internet_range{Ipv4::of(203, 0, 113, 0), 24};
const GameRoute game_route{{203, 0, 113, 0}, 24};

// The command line can change the pings, the UDP time and the rounds; the other values stay at
// these defaults.
struct BenchSettings {
  int pings = 1000;
  std::chrono::milliseconds udp_time = 3s;
  std::size_t udp_size = 200;
  int rounds = 2;
  int burst = 5000;
  int stream_pps = 10'000;
};

// NAN marks a figure that was not measured. best() relies on that to pass over failed rounds, so a
// new time or CPU field should start as NAN too.
struct Figures {
  double median_ms = NAN, p99_ms = NAN, pps = 0;
  double arrived_pps = 0;  // UDP datagrams that reached the relay, read or dropped there
  int lost = 0;
  double loaded_median_ms = NAN, loaded_p99_ms = NAN;  // pings beside the stream
  std::uint64_t burst_arrived = 0;
  double cpu_us_per_datagram = NAN;  // the tunnel's process and the sender, per datagram arrived
  // Ours only, with the translation rule in place: the stream from the tunnel's address,
  // and from a socket bound to the LAN address (every datagram translated).
  double ruled_cpu_us_per_datagram = NAN;
  double translated_pps = 0, translated_cpu_us_per_datagram = NAN;
  // Ours as a session runs it: the game route in our own table behind the rule for this
  // process's uid, with the translation in place.
  double session_median_ms = NAN, session_p99_ms = NAN, session_cpu_us_per_datagram = NAN;
};

// pps comes from the relay's tunnel device and arrived_pps from its UDP counters; the two can
// differ when the kernel handles several datagrams as one packet.
struct UdpFigures {
  double pps = 0, arrived_pps = 0, cpu_us_per_datagram = NAN;
};

// User and system CPU seconds of a process (clock ticks in /proc/<pid>/stat).
double process_cpu_s(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name stands in brackets and may itself hold spaces or brackets, so fields are
  // counted from the last ')'. Two characters on starts field 3, which is why the loop begins at
  // 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  // The kernel counts in ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Read inside the namespace, because the device is visible there. The value is a running total, so
// callers subtract two readings; empty output reads as 0.
std::uint64_t counter(const std::string& ns, const std::string& dev, const char* name) {
  std::string out;
  ns_run(ns, "cat /sys/class/net/" + dev + "/statistics/" + name, &out);
  return std::strtoull(out.c_str(), nullptr, 10);
}

std::uint64_t relay_rx_packets(const Topo& topo) { return counter(topo.relays[0].ns, topo.relays[0].wg, "rx_packets"); }

// UDP datagrams the relay namespace's sockets took in or dropped (InDatagrams + InErrors):
// a device counter would count a segmented send as one packet.
std::uint64_t relay_udp_arrived(const Topo& topo) {
  std::string out;
  // /proc/net/snmp has two Udp lines, names and then values; `seen++` is 0 on the first and so
  // skips it. With 900 taken in and 100 errors this prints 1000.
  ns_run(topo.relays[0].ns, "awk '/^Udp:/ { if (seen++) print $2 + $4 }' /proc/net/snmp", &out);
  return std::strtoull(out.c_str(), nullptr, 10);
}

// Median and 99th percentile of `count` pings; lost ones are counted.
std::pair<double, double> ping_figures(IcmpHandle& icmp, int count, int& lost) {
  std::vector<double> rtts;
  // `lost` is added to and not reset, so measure() can pass the same count for the idle and the
  // loaded pings.
  for (int i = 0; i < count; ++i) {
    if (auto r = icmp_echo(icmp, sink, 1s))
      rtts.push_back(*r);
    else
      ++lost;
  }
  std::sort(rtts.begin(), rtts.end());
  // With no replies the indexes below would fall outside the vector.
  if (rtts.empty()) return {NAN, NAN};
  // For an even count the median is the upper of the two middle values. The 99th percentile is the
  // nearest rank: 150 replies give ceil(148.5) - 1 = index 148.
  return {rtts[rtts.size() / 2], rtts[std::size_t(std::ceil(0.99 * double(rtts.size()))) - 1]};
}

// Game traffic at a steady rate, ten datagrams every millisecond, until `stop`.
void stream(const BenchSettings& s, const std::atomic<bool>& stop) {
  auto sock = UdpSocket::open();
  if (!sock) return;
  const std::vector<std::uint8_t> payload(s.udp_size, 0x33);
  const auto to = SocketAddress::from_v4(sink, 9);
  // 10,000 a second gives 10 per millisecond tick. A rate under 1000 still sends one per tick, so
  // 1000 a second is the lowest real rate.
  const int per_tick = std::max(1, s.stream_pps / 1000);
  auto next = steady::now();
  while (!stop.load()) {
    for (int i = 0; i < per_tick; ++i) (void)sock->send_to(payload, to);
    // The deadline moves by a fixed step, not from the current time. After a late wake-up the next
    // sleeps return at once until the sender has caught up, which holds the average rate.
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
}

// Datagrams of one back-to-back burst that reached the relay's sockets.
std::uint64_t burst_arrival(const Topo& topo, const BenchSettings& s) {
  auto sock = UdpSocket::open();
  if (!sock) return 0;
  sock->set_buffers(1 << 20, 8 << 20);  // the game's own socket is not what is measured
  const std::vector<std::uint8_t> payload(s.udp_size, 0x77);
  const auto to = SocketAddress::from_v4(sink, 9);
  // Gives datagrams still under way from the stream before it time to land, so that they are not
  // counted as part of the burst.
  std::this_thread::sleep_for(300ms);
  const auto before = relay_udp_arrived(topo);
  for (int i = 0; i < s.burst; ++i) (void)sock->send_to(payload, to);
  // Datagrams arriving after this wait are left out of the count, so it must be long enough for
  // the queues to empty.
  std::this_thread::sleep_for(700ms);
  return relay_udp_arrived(topo) - before;
}

// Datagrams per second of a sender that sends as fast as it can for the set time, from
// `local` (any address when none).
UdpFigures udp_figures(const Topo& topo, const BenchSettings& s, const std::string& tunnel_pid,
                       std::optional<Ipv4> local = std::nullopt) {
  UdpFigures f;
  // Port 0 leaves the port to the system. Binding to the LAN address is what makes the datagrams
  // need translation on their way into the tunnel.
  auto sock = local ? UdpSocket::bind(SocketAddress::from_v4(*local, 0)) : UdpSocket::open();
  if (!sock) return f;
  const std::vector<std::uint8_t> payload(s.udp_size, 0x5a);
  const auto to = SocketAddress::from_v4(sink, 9);
  const auto before = relay_rx_packets(topo);
  const auto arrived_before = relay_udp_arrived(topo);
  // Our tunnel runs inside this process, so "self" already covers it and its callers pass no pid.
  // wireguard-go is a process of its own and has to be added.
  auto cpu = [&] { return process_cpu_s("self") + (tunnel_pid.empty() ? 0.0 : process_cpu_s(tunnel_pid)); };
  const double cpu_before = cpu();
  const auto end = steady::now() + s.udp_time;
  // The clock is read once per 64 sends, which keeps its cost small beside the sending.
  while (steady::now() < end)
    for (int i = 0; i < 64; ++i) (void)sock->send_to(payload, to);
  std::this_thread::sleep_for(300ms);  // let the queues drain into the relay's counter
  // The drain time is left out of the divisor although late arrivals count, as they were sent
  // within the set time: 600,000 in 3 s is 200,000 a second.
  const double secs = std::chrono::duration<double>(s.udp_time).count();
  f.pps = double(relay_rx_packets(topo) - before) / secs;
  f.arrived_pps = double(relay_udp_arrived(topo) - arrived_before) / secs;
  // Multiplying by secs turns the rate back into a count: 2.4 s of CPU over 600,000 datagrams is 4
  // us each. With no arrivals the figure stays NAN.
  if (f.arrived_pps > 0) f.cpu_us_per_datagram = (cpu() - cpu_before) * 1e6 / (f.arrived_pps * secs);
  return f;
}

// Runs the tests one after another over whatever route leads to the sink, so the caller must have
// the tunnel and its route in place. Without an ICMP handle it returns at once with the figures
// unset.
Figures measure(const Topo& topo, const BenchSettings& s, const std::string& tunnel_pid = "") {
  Figures f;
  auto icmp = open_icmp();
  if (!icmp) {
    fmt::print(stderr, "{}\n", icmp.error().message);
    return f;
  }
  std::tie(f.median_ms, f.p99_ms) = ping_figures(*icmp, s.pings, f.lost);
  {
    // The thread holds references to `stop` and `s`, so it must be joined before this block ends.
    // std::cref is needed because std::thread copies its arguments and an atomic cannot be copied.
    std::atomic<bool> stop{false};
    std::thread streamer(stream, std::cref(s), std::cref(stop));
    // Lets the stream get going before the first loaded ping is timed.
    std::this_thread::sleep_for(200ms);
    std::tie(f.loaded_median_ms, f.loaded_p99_ms) = ping_figures(*icmp, s.pings, f.lost);
    stop = true;
    streamer.join();
  }
  // Comes after the join, since the relay's counter would otherwise take the stream's datagrams
  // for the burst's.
  f.burst_arrived = burst_arrival(topo, s);

  const auto u = udp_figures(topo, s, tunnel_pid);
  f.pps = u.pps;
  f.arrived_pps = u.arrived_pps;
  f.cpu_us_per_datagram = u.cpu_us_per_datagram;
  return f;
}

void measure_as_a_session(const Topo& topo, const BenchSettings& s, std::uint64_t luid, Figures& f) {
  (void)delete_route(luid, internet_range);
  // The plain route is gone by now, so traffic has to take the route added here. That route is not
  // put back, which is why through_ours runs this test last.
  auto& routes = system_routes();
  routes.set_route_user(static_cast<std::uint32_t>(::getuid()));
  if (auto routed = routes.add_route(luid, game_route); !routed) {
    fmt::print(stderr, "no game route behind the uid rule: {}\n", routed.error().message);
  } else if (auto nat = routes.add_translation(our_address); !nat) {
    fmt::print(stderr, "no address translation: {}\n", nat.error().message);
  } else {
    // A full set of tests runs, but just the ping times and the CPU cost are kept; lost pings and
    // burst arrivals from here do not enter the totals.
    const auto m = measure(topo, s);
    f.session_median_ms = m.median_ms;
    f.session_p99_ms = m.p99_ms;
    f.session_cpu_us_per_datagram = m.cpu_us_per_datagram;
    routes.remove_translation(our_address);
  }
  (void)routes.delete_route(luid, game_route);
}

// Brings the tunnel up, measures it plain, then with the translation rule, then as a session, and
// takes it down. On an early failure the returned figures are unset, so the other rounds still
// count.
Figures through_ours(const Topo& topo, const BenchSettings& s) {
  WgConf c;
  c.private_key = *decode_wg_key(topo.client_private, "PrivateKey");
  c.public_key = *decode_wg_key(topo.relays[0].public_key, "PublicKey");
  c.address = {10, 66, 0, 2};
  auto driver = load_wintun();
  if (!driver) return {};
  auto t = start_tunnel(**driver, c, SocketAddress::from_v4(*Ipv4::parse(topo.relays[0].ip), 51820),
                        relay_tunnel_ip, {game_route}, {});
  // The order matters: the handshake is awaited on a tunnel that started, and the route is added
  // once the relay has answered, so the pings do not begin on a dead link.
  if (!t || !wait_handshake(**t, 6s) || !add_route((*t)->luid, internet_range)) {
    fmt::print(stderr, "our tunnel did not come up\n");
    return {};
  }
  // The plain figures come before any translation rule exists; the later ones are compared with
  // them.
  auto f = measure(topo, s);
  if (auto nat = system_routes().add_translation(our_address); !nat) {
    fmt::print(stderr, "no address translation: {}\n", nat.error().message);
  } else {
    f.ruled_cpu_us_per_datagram = udp_figures(topo, s, "").cpu_us_per_datagram;
    // Same tunnel and rule, but the socket is bound to the PC's LAN address, so the cost of
    // rewriting each datagram shows against the line before.
    const auto r = udp_figures(topo, s, "", *Ipv4::parse(topo.pc_ip));
    f.translated_pps = r.pps;
    f.translated_cpu_us_per_datagram = r.cpu_us_per_datagram;
    // Removed here because measure_as_a_session adds the same translation itself.
    system_routes().remove_translation(our_address);
  }
  measure_as_a_session(topo, s, (*t)->luid, f);
  drop_tunnel(**t);
  return f;
}

std::string secret_file(const Topo& topo, const std::string& name, const std::string& text) {
  const auto path = topo.state_dir + "/bench-" + name;
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is handed to wg.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
  return path;
}

Figures through_wireguard_go(const Topo& topo, const BenchSettings& s) {
  const auto& relay = topo.relays[0];
  // The name goes into the commands, the control socket's path and the process patterns below, so
  // all of them must use this one string.
  const std::string wgif = "wgb" + topo.id;
  // `set -e` makes the script fail at the first failing step, so 0 means set up and answering. The
  // loop waits up to 50 x 0.1 s for the control socket that `wg set` needs, and the last ping sets
  // off the handshake, so measuring starts with a live session.
  const int up = ns_run(
      topo.pc,
      "set -e; WG_PROCESS_FOREGROUND=1 wireguard-go " + wgif + " >" + topo.state_dir + "/bench-wg.log 2>&1 &\n" +
          "for i in $(seq 50); do [ -S /var/run/wireguard/" + wgif + ".sock ] && break; sleep 0.1; done\n" +
          "wg set " + wgif + " private-key " + secret_file(topo, "key", topo.client2_private) + " peer " +
          relay.public_key + " preshared-key " + secret_file(topo, "psk", topo.client2_psk) + " endpoint " +
          relay.endpoint + " allowed-ips 10.66.0.1/32,203.0.113.0/24\n" + "ip addr add " + topo.client2_address +
          "/32 dev " + wgif + "\n" + "ip link set " + wgif + " mtu 1420 up\n" + "ip route add 10.66.0.1/32 dev " +
          wgif + "\n" + "ip route add 203.0.113.0/24 dev " + wgif + "\n" + "ping -c 1 -W 5 10.66.0.1 >/dev/null");
  Figures f;
  std::string pid;
  // The `$` ties the pattern to the end of the command line, so wgb1 does not match wgb12. The
  // newline is stripped next, since the pid becomes part of a /proc path.
  ns_run(topo.pc, "pgrep -f 'wireguard-go " + wgif + "$' | head -1", &pid);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  if (up == 0)
    f = measure(topo, s, pid);
  else
    fmt::print(stderr, "the wireguard-go client did not come up\n");
  // Runs after a failed start as well, so a half-built client does not stand in the way of the
  // next round; the closing `true` hides errors about things already gone.
  ns_run(topo.pc, "pkill -f 'wireguard-go " + wgif + "$' ; ip link del " + wgif + " 2>/dev/null; true");
  std::this_thread::sleep_for(200ms);
  return f;
}

// Picks the best of each figure on its own, so the result can mix rounds: 90,000 pps at 0.4 ms and
// 100,000 pps at 0.5 ms give 100,000 pps at 0.4 ms. Lost pings are summed instead.
Figures best(const std::vector<Figures>& all) {
  Figures b;
  for (const auto& f : all) {
    // Any value replaces a NAN, and a NAN never compares as smaller, so a failed round leaves the
    // earlier best alone. The other times and CPU costs follow the same pattern.
    if (std::isnan(b.median_ms) || f.median_ms < b.median_ms) b.median_ms = f.median_ms;
    if (std::isnan(b.p99_ms) || f.p99_ms < b.p99_ms) b.p99_ms = f.p99_ms;
    if (std::isnan(b.loaded_median_ms) || f.loaded_median_ms < b.loaded_median_ms)
      b.loaded_median_ms = f.loaded_median_ms;
    if (std::isnan(b.loaded_p99_ms) || f.loaded_p99_ms < b.loaded_p99_ms) b.loaded_p99_ms = f.loaded_p99_ms;
    b.burst_arrived = std::max(b.burst_arrived, f.burst_arrived);
    if (std::isnan(b.cpu_us_per_datagram) || f.cpu_us_per_datagram < b.cpu_us_per_datagram)
      b.cpu_us_per_datagram = f.cpu_us_per_datagram;
    b.pps = std::max(b.pps, f.pps);
    b.translated_pps = std::max(b.translated_pps, f.translated_pps);
    if (std::isnan(b.ruled_cpu_us_per_datagram) || f.ruled_cpu_us_per_datagram < b.ruled_cpu_us_per_datagram)
      b.ruled_cpu_us_per_datagram = f.ruled_cpu_us_per_datagram;
    if (std::isnan(b.translated_cpu_us_per_datagram) ||
        f.translated_cpu_us_per_datagram < b.translated_cpu_us_per_datagram)
      b.translated_cpu_us_per_datagram = f.translated_cpu_us_per_datagram;
    // Each pair holds a pointer into `b` and this round's value, so writing through the pointer
    // changes the result itself.
    for (auto [best_of, value] : {std::pair{&b.session_median_ms, f.session_median_ms},
                                  std::pair{&b.session_p99_ms, f.session_p99_ms},
                                  std::pair{&b.session_cpu_us_per_datagram, f.session_cpu_us_per_datagram}})
      if (std::isnan(*best_of) || value < *best_of) *best_of = value;
    b.lost += f.lost;
  }
  return b;
}

int run(const Topo& topo, const BenchSettings& s) {
  std::vector<Figures> ours, theirs;
  // The two tunnels take turns within a round, so a slow change in the machine's load falls on
  // both. Each is taken down before the other starts, as both route the same range.
  for (int r = 0; r < s.rounds; ++r) {
    ours.push_back(through_ours(topo, s));
    theirs.push_back(through_wireguard_go(topo, s));
    const auto& o = ours.back();
    const auto& t = theirs.back();
    fmt::print(
        "round {}: ours {:.3f}/{:.3f} ms, loaded {:.3f}/{:.3f} ms, burst {}/{}, {:.0f} pps ({:.0f} arrived); "
        "wireguard-go {:.3f}/{:.3f} ms, loaded {:.3f}/{:.3f} ms, burst {}/{}, {:.0f} pps ({:.0f} arrived)\n",
        r + 1, o.median_ms, o.p99_ms, o.loaded_median_ms, o.loaded_p99_ms, o.burst_arrived, s.burst, o.pps,
        o.arrived_pps, t.median_ms, t.p99_ms, t.loaded_median_ms, t.loaded_p99_ms, t.burst_arrived, s.burst, t.pps,
        t.arrived_pps);
  }
  const auto a = best(ours), b = best(theirs);
  fmt::print("\n{:<14} {:>12} {:>12} {:>12} {:>12} {:>8} {:>12} {:>10} {:>8}\n", "", "rtt median", "rtt p99",
             "loaded med", "loaded p99", "burst", "pps", "cpu/dgram", "lost");
  for (const auto& [name, f] : {std::pair{"ours", a}, std::pair{"wireguard-go", b}})
    fmt::print("{:<14} {:>9.3f} ms {:>9.3f} ms {:>9.3f} ms {:>9.3f} ms {:>8} {:>12.0f} {:>7.2f} us {:>8}\n", name,
               f.median_ms, f.p99_ms, f.loaded_median_ms, f.loaded_p99_ms, f.burst_arrived, f.pps,
               f.cpu_us_per_datagram, f.lost);
  // The burst counts are whole numbers, so the divisor is kept at 1 or more and no burst arriving
  // prints a finite ratio. The others are floating point and print as inf or nan when a side has
  // no figure.
  fmt::print("{:<14} {:>12.2f} {:>12.2f} {:>12.2f} {:>12.2f} {:>8.2f} {:>12.2f} {:>10.2f}\n", "ours/theirs",
             a.median_ms / b.median_ms, a.p99_ms / b.p99_ms, a.loaded_median_ms / b.loaded_median_ms,
             a.loaded_p99_ms / b.loaded_p99_ms, double(a.burst_arrived) / double(std::max<std::uint64_t>(1, b.burst_arrived)),
             a.pps / b.pps, a.cpu_us_per_datagram / b.cpu_us_per_datagram);
  // The last two numbers are ratios to the plain cost: 5 us with the rule against 4 us without
  // prints 1.25.
  fmt::print("\nours with the translation rule in place: {:.2f} us cpu/dgram from the tunnel's address, {:.2f} us "
             "from the LAN address ({:.0f} pps, each translated); against plain {:.2f} us: {:.2f} and {:.2f}\n",
             a.ruled_cpu_us_per_datagram, a.translated_cpu_us_per_datagram, a.translated_pps, a.cpu_us_per_datagram,
             a.ruled_cpu_us_per_datagram / a.cpu_us_per_datagram,
             a.translated_cpu_us_per_datagram / a.cpu_us_per_datagram);
  fmt::print("ours as a session runs (the game route behind the uid rule, the translation in place): rtt {:.3f}/{:.3f} "
             "ms, {:.2f} us cpu/dgram; against plain: {:.2f}, {:.2f} and {:.2f}\n",
             a.session_median_ms, a.session_p99_ms, a.session_cpu_us_per_datagram, a.session_median_ms / a.median_ms,
             a.session_p99_ms / a.p99_ms, a.session_cpu_us_per_datagram / a.cpu_us_per_datagram);
  fmt::print("(rtt: pings to {} through its game route, {} idle and {} beside a {}/s stream; a burst of {} back\n"
             " to back; {} s of {}-byte UDP datagrams per round; {} rounds, best round shown; goal: pps and burst\n"
             " ratios at least 1.0, rtt and cpu ratios at most 1.0; cpu counts the tunnel's process and the sender)\n",
             sink.text(), s.pings, s.pings, s.stream_pps, s.burst, s.udp_time.count() / 1000.0, s.udp_size, s.rounds);
  // Fails when either side has no ping figure from any round. The ratios do not affect the exit
  // code, so a slower tunnel still returns 0.
  return std::isnan(a.median_ms) || std::isnan(b.median_ms) ? 1 : 0;
}

}  // namespace
}  // namespace trelvo

int main(int argc, char** argv) {
  trelvo::BenchSettings s;
  // Options come as name and value pairs. A last name without a value and unknown names are
  // skipped silently, and atoi turns text that is not a number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--pings") s.pings = v;
    if (k == "--seconds") s.udp_time = std::chrono::seconds(v);
    if (k == "--rounds") s.rounds = v;
  }
  const auto topo = trelvo::topo_from_env();
  // The tests use the first relay without checking again, so an empty list has to stop here. Code
  // 2 tells a wrong start from a failed measurement, which is 1.
  if (!topo || topo->relays.empty()) {
    fmt::print(stderr, "run through tests/netns/with-topo.sh (bench/tunnel_compare.sh does)\n");
    return 2;
  }
  return trelvo::run(*topo, s);
}
