/*
 * Tests several ways of reaching the first saved relay at the same time and turns the outcome into
 * a text report. run_port_test gathers the relay, its configuration, the endpoint and the key
 * pool, and gives up with a short message if one of these steps fails. It then starts one thread
 * per connection, using the key of that connection's pool slot. The threads fill separate entries
 * of one result vector, which is read, formatted and compared only after they have been joined.
 */
#include "modes/port_test/port_test.h"

#include <sodium.h>

#include <filesystem>
#include <thread>

#include "access/key_pool.h"
#include "core/files.h"
#include "core/home.h"
#include "core/json.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/store.h"
#include "core/text.h"
#include "modes/announce.h"
#include "modes/modes.h"

namespace trelvo {

namespace {

using namespace std::chrono_literals;
// Has to be at least the number of entries in port_test_connections: entry i uses pool slot i + 1,
// and slots above this number are never marked for the test.
constexpr std::uint16_t kTestSlots = 4;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// settings.json in the home folder or, when there is none (nothing writes it any more),
// the relays the window keeps in user-settings.json. The reader's own error would quote
// the document, which holds private keys, so only the position is logged.
std::vector<RelayProfile> home_settings_relays() {
  auto path = home_dir() / "settings.json";
  auto doc = read_document_text(path);
  // Only a missing file leads on to the second one; a settings.json that exists but cannot be read
  // gives an empty list below.
  if (doc.state == DocumentText::State::Missing) {
    path = home_dir() / "user-settings.json";
    doc = read_document_text(path);
  }
  if (doc.state != DocumentText::State::Read) return {};
  auto value = json_parse(doc.text);
  if (!value) {
    store_log_parse_error(path, redacted_json_error(value.error().message));
    return {};
  }
  return old_settings_relays(std::move(*value));
}

bool usable(const PortTestResult& r) { return !r.error && r.stats.received > 0; }

std::string result_row(const PortTestResult& r) {
  if (r.error) return fmt::format("{:<13} {}", r.label, *r.error);
  // Missing answers that lost_down does not explain are put down to the way up: 3000 sent, 2950
  // received and 30 lost down leave 20. The arithmetic is signed so that a larger lost_down gives
  // a negative number, shown as 0, and does not wrap around.
  const std::int64_t up = std::int64_t(r.stats.sent) - std::int64_t(r.stats.received) - std::int64_t(r.lost_down);
  return fmt::format("{:<13} {:>6.1f}ms {:>6.1f}ms {:>6.1f}ms {:>8.2f}% {:>12} {:>12}", r.label, r.stats.median_ms,
                     r.stats.p95_ms, r.stats.jitter_ms, r.stats.loss_pct,
                     fmt::format("{}/{}", r.lost_down, r.total_down),
                     fmt::format("~{}/{}", up < 0 ? 0 : up, r.stats.sent));
}

// Compares two connections over the ticks both have recorded; with none in common there is no
// line. The last figure is what independent losses would give: a's share of lost ticks here times
// b's overall loss rate. With 1000 shared ticks, 20 lost on a, 5 of those lost on b too, and 3%
// loss for b, it prints 2.00%, 0.50% and 0.06%.
std::optional<std::string> pair_line(const PortTestResult& a, const PortTestResult& b) {
  std::uint64_t total = 0, one = 0, both = 0;
  for (const auto& [tick, lost] : a.loss_record) {
    auto other = b.loss_record.find(tick);
    if (other == b.loss_record.end()) continue;
    ++total;
    one += lost;
    both += lost && other->second;
  }
  if (total == 0) return std::nullopt;
  const double one_pct = one * 100.0 / total;
  return fmt::format("  {} + {}: one copy lost {:.2f}%, BOTH copies lost {:.2f}% (if losses were random: {:.2f}%)",
                     a.label, b.label, one_pct, both * 100.0 / total, one_pct * b.stats.loss_pct / 100.0);
}

// Counts how often each length of unbroken loss occurs, walking the map in tick order. Lost, lost,
// answered, lost, answered is printed as {1: 1, 2: 1}. A tick without an entry does not break a
// run.
std::string loss_runs_line(const PortTestResult& r) {
  std::map<std::uint64_t, std::uint64_t> runs;
  std::uint64_t run = 0;
  for (const auto& [tick, lost] : r.loss_record) {
    if (lost) {
      ++run;
    } else if (run > 0) {
      ++runs[run];
      run = 0;
    }
  }
  // A run still open at the last tick has no answered probe after it and is not counted.
  std::string counts;
  for (const auto& [length, count] : runs) counts += fmt::format("{}{}: {}", counts.empty() ? "" : ", ", length, count);
  return fmt::format("  loss runs on {} (length: count): {{{}}}", r.label, counts);
}

// Marks slots 1 to 4 as the port test's; true when one changed.
bool reserve_test_slots(Pool& pool) {
  bool changed = false;
  for (Slot& s : pool.slots) {
    if (s.index < 1 || s.index > kTestSlots || !s.user.empty() || s.revoked) continue;
    s.user = kPortTestUser;
    changed = true;
  }
  return changed;
}

const Slot* find_slot(const Pool& pool, std::uint16_t index) {
  for (const Slot& s : pool.slots)
    if (s.index == index) return &s;
  return nullptr;
}

// Returns the threads unjoined. Each writes through a reference to its own entry of results, so
// they need no lock, but the caller must join them all before it reads, resizes or destroys the
// vector. An entry left empty, for want of a slot or a decodable key or after an exception in the
// thread, gets no row in the report.
std::vector<std::thread> spawn_port_test_threads(const std::vector<PortTestConnection>& connections, const Pool& pool,
                                                 const WgKey& relay_public, const SocketAddress& endpoint,
                                                 Ipv4 probe_address, std::chrono::milliseconds duration,
                                                 PortTestInstant start,
                                                 std::vector<std::optional<PortTestResult>>& results) {
  std::vector<std::thread> threads;
  // All entries must exist before the first thread starts; growing the vector later could move
  // them and leave running threads with dangling references.
  results.assign(connections.size(), std::nullopt);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const auto slot_index = static_cast<std::uint16_t>(i + 1);
    const Slot* slot = find_slot(pool, slot_index);
    if (!slot) continue;
    auto key = decode_slot_key(slot->private_key);
    if (!key) continue;
    PortTestJob job{connections[i], slot_index, *key, relay_public, endpoint, probe_address, duration, start};
    // Has to follow the construction of the job, which copies the key; wiped earlier, the job
    // would get zeros.
    sodium_memzero(key->data(), key->size());
    // Kept aside because the job is moved into the thread's function while the handler below still
    // needs the name.
    const std::string label = job.connection.label;
    try {
      threads.push_back(start_named_thread("port-test", [job = std::move(job), &out = results[i]]() mutable {
        // An exception that leaves a std::thread's function ends the whole process; caught here,
        // it costs only this connection's result.
        try {
          out = port_test_thread_main(job);
        } catch (const std::exception& e) {
          log_warn("Trelvo::porttest", "{}: the connection ended abnormally: {}", job.connection.label, e.what());
        }
        sodium_memzero(job.private_key.data(), job.private_key.size());
      }));
    } catch (const std::system_error& e) {
      log_warn("Trelvo::porttest", "{}: could not start its thread: {}", label, e.what());
      PortTestResult failed;
      failed.label = label;
      failed.error = "could not start a thread";
      results[i] = std::move(failed);
    }
  }
  return threads;
}

}  // namespace

std::vector<PortTestConnection> port_test_connections() {
  const std::vector<std::uint16_t> multi = {443, 4500, 51005};
  return {{fmt::format("{} plain", 51820), {}},
          {fmt::format("x{} multi", multi.size()), multi},
          {fmt::format("{} single", 443), {443}},
          {fmt::format("{} single", 51005), {51005}}};
}

// Text that is not a whole number counts as no number at all: "+15" gives 15, "15m" gives 5, and
// "0" is accepted as 0.
std::uint64_t port_test_minutes(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--port-test");
  if (it == args.end() || std::next(it) == args.end()) return 5;
  std::string_view text = *std::next(it);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 5;
  std::uint64_t minutes = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 5;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. After
    // 1844674407370955161 a last digit of 5 still fits, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (minutes > (UINT64_MAX - digit) / 10) return 5;
    minutes = minutes * 10 + digit;
  }
  return minutes;
}

std::optional<WgKey> decode_slot_key(const std::string& text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  WgKey key{};
  std::size_t len = 0;
  const char* end = nullptr;
  std::array<std::uint8_t, 48> buf{};
  // Given an end pointer, the decoder stops at the first character it does not know and still
  // reports success, so end is compared with the end of the text to catch anything left over.
  if (sodium_base642bin(buf.data(), buf.size(), t.data(), t.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != t.data() + t.size() || len != key.size()) {
    sodium_memzero(buf.data(), buf.size());
    return std::nullopt;
  }
  std::copy_n(buf.begin(), key.size(), key.begin());
  sodium_memzero(buf.data(), buf.size());
  return key;
}

std::vector<std::string> port_test_result_lines(const std::vector<PortTestResult>& results) {
  std::vector<std::string> lines;
  lines.push_back("");
  lines.push_back(fmt::format("{:<13} {:>8} {:>8} {:>8} {:>9} {:>12} {:>12}", "connection", "median", "p95", "jitter",
                              "loss", "lost down", "lost up"));
  std::vector<const PortTestResult*> u;
  for (const auto& r : results) {
    lines.push_back(result_row(r));
    if (usable(r)) u.push_back(&r);
  }
  if (u.size() >= 2) {
    lines.push_back("");
    lines.push_back("same moment, two connections: how often BOTH lost the same probe");
    for (std::size_t i = 0; i < u.size(); ++i)
      for (std::size_t j = i + 1; j < u.size(); ++j)
        if (auto line = pair_line(*u[i], *u[j])) lines.push_back(*line);
    lines.push_back(loss_runs_line(*u[0]));
  }
  if (!u.empty()) {
    const PortTestResult* best = u[0];
    // The lowest score wins, and one percent of loss weighs as much as 10 ms of p95: 1% with 60 ms
    // scores 70 and beats 0% with 75 ms. On a tie the earlier connection stays.
    auto score = [](const PortTestResult* r) { return r->stats.loss_pct * 10 + r->stats.p95_ms; };
    for (const auto* r : u)
      if (score(r) < score(best)) best = r;
    lines.push_back(fmt::format("\nbest: {} (lowest loss, then p95)", best->label));
  }
  return lines;
}

ModeReport run_port_test(const std::vector<std::string>& args) {
  const std::uint64_t minutes = port_test_minutes(args);
  std::vector<std::string> lines = {fmt::format(
      "Trelvo port test ({}), {} min, 10 probes/s per port, all ports at the same time", utc_now_text(), minutes)};
  const auto relays = home_settings_relays();
  if (relays.empty()) return {false, "no relay saved"};
  auto conf = parse_wg_conf(relays[0].conf);
  if (!conf) return {false, "bad relay config"};
  auto endpoint = resolve_endpoint_v4(*conf);
  if (!endpoint) return {false, "cannot resolve the relay"};

  auto loaded = load_key_pool();
  if (!loaded) return {false, loaded.error().message};  // a damaged pool is never replaced
  std::error_code ec;
  bool changed = !std::filesystem::exists(key_pool_path(), ec);
  Pool pool = *loaded ? std::move(**loaded) : new_key_pool(relays);
  // The call stands on the left so that it always runs; behind "changed ||" it would be skipped
  // for a new pool, whose slots would then stay unmarked.
  changed = reserve_test_slots(pool) || changed;
  if (changed) {
    if (auto saved = save_key_pool(pool); !saved) return {false, "could not save the key pool: " + saved.error().message};
  }

  const Ipv4 probe{[&] {
    auto b = relay_probe_address(relays[0], *conf);
    return Ipv4::of(b[0], b[1], b[2], b[3]).value;
  }()};
  const auto address = SocketAddress::from_v4(Ipv4::of(endpoint->ip[0], endpoint->ip[1], endpoint->ip[2], endpoint->ip[3]),
                                              endpoint->port);
  const auto connections = port_test_connections();
  lines.push_back(fmt::format("relay {} ({}), test keys: pool slots 1..{}", relays[0].label, address.ipv4().text(),
                              kTestSlots));

  announce_mode(fmt::format(
      "Port test started: four sessions to relay {} ({}) at the same time, one per way of reaching it, for {} min "
      "(until {}). Nothing is printed meanwhile; the report goes to {}",
      relays[0].label, address.ipv4().text(), minutes, local_time_after(static_cast<double>(minutes)),
      (home_dir() / "port-test.txt").string()));
  // Capped far beyond any real run, so the length cannot overflow.
  const std::chrono::milliseconds duration(std::min<std::uint64_t>(minutes, 100'000'000) * 60'000);
  // Taken once and handed to every connection, so that all of them work from the same instant;
  // pair_line later matches their records by tick number.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::optional<PortTestResult>> slots;
  auto threads = spawn_port_test_threads(connections, pool, conf->public_key, address, probe, duration, start, slots);
  for (auto& t : threads) t.join();
  std::vector<PortTestResult> results;
  for (auto& r : slots)
    if (r) results.push_back(std::move(*r));

  auto measured = port_test_result_lines(results);
  lines.insert(lines.end(), measured.begin(), measured.end());
  // One connection that ended without an error is enough for success, even if it received nothing;
  // with no results at all this is false.
  const bool ok = std::any_of(results.begin(), results.end(), [](const PortTestResult& r) { return !r.error; });
  return {ok, join_lines(lines)};
}

}  // namespace trelvo
