/*
 * Samples the datagram flows of one game's processes until the time is up or the game has been
 * gone for 8 s, then traces and pings the busiest servers and writes a JSON and a text report.
 * run_study drives it all: each look lists the processes, hands their pids to the discovery and
 * folds its flow table into a map of the study's own, which only this thread touches. The table
 * itself is shared and read under its mutex. Ranking, server choice and checks work on the
 * finished map, after the discovery has stopped.
 */
#include "modes/study/study.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "catalog/catalog.h"
#include "core/home.h"
#include "core/log.h"
#include "core/logger.h"
#include "core/thread.h"
#include "core/store.h"
#include "core/text.h"
#include "core/utf8.h"
#include "discovery/discovery.h"
#include "modes/announce.h"
#include "modes/modes.h"
#include "platform/elevation.h"
#include "platform/info_box.h"
#include "platform/spawn.h"
#include "platform/sys.h"
#include "probe/icmp.h"

namespace trelvo {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view target = "Trelvo::study";

// Decimal digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_minutes(std::string_view s) {
  // std::from_chars takes no sign for an unsigned type, so the "+" is removed by hand: "+90" gives
  // 90, while "-5", "++5" and a lone "+" give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first non-digit without an error, so the end is compared too: "12x" would
  // otherwise pass as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Cuts off fractions (2.9 s gives 2). Reversed times give 0, as a negative count would turn into a
// huge unsigned number.
std::uint64_t whole_seconds(TimePoint from, TimePoint to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

bool ascii_iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// A deadline that cannot be represented is never reached.
TimePoint study_deadline(TimePoint start, std::uint64_t minutes) {
  using Dur = TimePoint::duration;
  // The comparison is made in whole minutes, before anything is converted to the clock's finer
  // unit, where a large count of minutes could itself overflow.
  const auto room = std::chrono::duration_cast<std::chrono::minutes>(TimePoint::max() - start).count();
  if (minutes >= static_cast<std::uint64_t>(room)) return TimePoint::max();
  return start + std::chrono::duration_cast<Dur>(std::chrono::minutes(minutes));
}

// A copy that pkexec started for a user watches that user's processes alone; a study that
// root runs itself (a root login, sudo) watches everyone's.
std::optional<PidOwner> study_owner() {
  // No owner means no filter: watched_processes then keeps every match.
  if (!started_through_pkexec()) return std::nullopt;
  // pkexec names the user in decimal; anything else names no process's owner.
  return PidOwner{pkexec_user().value_or(UINT32_MAX), target, "study", "the user who asked for the study"};
}

// The listed processes of the watch list (the game's own processes lead it), by pid; for a
// copy that serves one user, that user's alone, asked at every look.
std::map<std::uint32_t, std::string> watched_processes(const std::vector<ProcessEntry>& listed,
                                                      const std::vector<std::string>& watch,
                                                      std::optional<PidOwner>& owner) {
  std::map<std::uint32_t, std::string> out;
  for (const auto& p : listed)
    if (std::any_of(watch.begin(), watch.end(), [&](const std::string& w) { return ascii_iequal(w, p.exe_name); }))
      out[p.pid] = p.exe_name;
  if (!owner) return out;
  std::vector<std::uint32_t> pids;
  for (const auto& [pid, name] : out) pids.push_back(pid);
  // Ownership is asked only for the pids whose names matched, and anew at each look, since a pid
  // can pass to another process between two looks.
  const auto own = owned_pids(pids, *owner);
  std::erase_if(out, [&](const auto& entry) { return !own.contains(entry.first); });
  return out;
}

struct Watch {
  bool seen = false;
  // Both are set at most once. exited stays empty until a look misses the game after first_seen
  // was set.
  std::optional<TimePoint> first_seen, exited;
};

// Traces run side by side, one thread per server; the pings follow one by one after the last trace
// has ended. Each server gets an entry, with empty text for whatever could not be run.
std::vector<ServerCheck> check_servers(const std::vector<Ipv4>& servers) {
  auto icmp = open_icmp();
  // Sized before the threads start and never resized: each thread writes only its own slot, so no
  // lock is needed.
  std::vector<std::optional<std::string>> traces(servers.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    try {
      threads.push_back(start_named_thread("route-trace", [&traces, &servers, i] { traces[i] = run_traceroute(servers[i]).second; }));
    } catch (const std::system_error& e) {
      log_warn(target, "study: could not start the route trace of {}: {}", servers[i].text(), e.what());
    }
  }
  // The threads hold references to traces and servers, so they must all end before the slots are
  // read or this function returns.
  for (auto& t : threads) t.join();
  std::vector<ServerCheck> checks;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::string ping;
    if (icmp) ping = fmt_probe_stats(ping_series(*icmp, servers[i], 20, 100ms, 1s));
    checks.push_back({servers[i].text(), std::move(ping), traces[i].value_or("")});
  }
  if (icmp) close_icmp(*icmp);
  return checks;
}

// The two files are saved independently, so a failure of the first does not keep the second from
// being tried. quiet drops only the message box; the terminal line stays.
void write_reports(const StudyReport& report, const std::string& game_id, bool quiet) {
  const auto json_path = home_dir() / fmt::format("study-{}.json", game_id);
  const auto text_path = home_dir() / fmt::format("study-{}.txt", game_id);
  if (auto s = store_save_study_report(json_path, report); !s) log_debug(target, "study: {}", s.error().message);
  if (auto s = write_file_atomic(text_path, study_report_text(report)); !s)
    log_debug(target, "study: {}", s.error().message);
  log_info(target, "study: report written to {}", text_path.string());
  say_on_terminal(fmt::format("Report written to {} and {}", text_path.string(), json_path.string()));
  if (!quiet) show_info_box(fmt::format("Study finished. Report saved to {}", text_path.string()));
}

}  // namespace

// A switch without a value after it keeps the default, and minutes that do not parse become 60.
// The id is taken as given; study_game checks it.
StudyOptions parse_study_args(const std::vector<std::string>& args) {
  StudyOptions o;
  auto find = [&](std::string_view sw) { return std::find(args.begin(), args.end(), sw); };
  if (auto it = find("--study"); it != args.end() && it + 1 != args.end()) o.game_id = *(it + 1);
  if (auto it = find("--minutes"); it != args.end() && it + 1 != args.end())
    o.minutes = parse_minutes(*(it + 1)).value_or(60);
  o.quiet = find("--quiet") != args.end();
  return o;
}

// The ranges are spelled out so that the locale has no say. With no "/" or "." allowed, the id
// cannot lead the report paths out of the home folder.
bool valid_study_game_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The added client processes have their traffic recorded, but run_study asks game_has_process, not
// this list, whether the game itself runs.
std::vector<std::string> study_watch_list(const Game& game, std::string_view game_id) {
  std::vector<std::string> out = game.processes;
  if (game_id == "lol")
    out.insert(out.end(), {"LeagueClient.exe", "LeagueClientUx.exe", "LeagueClientUxRender.exe", "RiotClientServices.exe"});
  else if (game_id == "valorant")
    out.push_back("RiotClientServices.exe");
  return out;
}

void study_flow_pass(StudyFlows& flows, const FlowTable& table, const std::map<std::uint32_t, std::string>& processes,
                     TimePoint start, TimePoint now) {
  for (const auto& [addr, rec] : table.flows) {
    // Entries are added or updated, never removed, so a flow that leaves the discovery's table
    // stays in the report. first_seen_s is the time of the pass that found it.
    auto [it, created] = flows.try_emplace({addr, rec.port});
    FlowStat& f = it->second;
    if (created) {
      f.server = addr.text();
      f.port = rec.port;
      f.first_seen_s = whole_seconds(start, now);
    }
    if (auto p = processes.find(rec.pid); p != processes.end()) f.process = p->second;
    // The table's counts are running totals, so the highest is kept, not a sum: after 500, a later
    // 20 leaves 500.
    f.packets_up = std::max(f.packets_up, rec.packets_up);
    f.packets_down = std::max(f.packets_down, rec.packets_down);
    f.kbytes = std::max(f.kbytes, rec.bytes / 1024);
    if (!std::isnan(rec.pps)) f.peak_pps = std::max(f.peak_pps, rec.pps);
    // The 3 s span covers the 2 s pause between looks: a packet 2.5 s old moves last_seen_s to
    // this pass, one 3.5 s old does not. A stamp can be later than now, which the caller reads
    // before it takes the lock.
    if (rec.last_seen && (*rec.last_seen > now || now - *rec.last_seen < 3s)) f.last_seen_s = whole_seconds(start, now);
  }
}

std::vector<FlowStat> busiest_flows(const StudyFlows& flows) {
  std::vector<FlowStat> out;
  for (const auto& [key, f] : flows) out.push_back(f);
  // Both directions count together: 30 up and 90 down (120) go before 100 up and 10 down (110).
  std::stable_sort(out.begin(), out.end(), [](const FlowStat& a, const FlowStat& b) {
    return a.packets_up + a.packets_down > b.packets_up + b.packets_down;
  });
  return out;
}

std::vector<Ipv4> choose_study_servers(const std::vector<FlowStat>& busiest) {
  std::vector<Ipv4> out;
  for (const auto& f : busiest) {
    if (out.size() == 4) break;
    // The minimum applies to each flow, not to an address: two flows of 30 datagrams to one server
    // do not qualify it.
    if (f.port == 80 || f.port == 443 || f.packets_up + f.packets_down < 50) continue;
    auto addr = Ipv4::parse(f.server);
    if (addr && std::find(out.begin(), out.end(), *addr) == out.end()) out.push_back(*addr);
  }
  return out;
}

std::pair<Ipv4, std::string> run_traceroute(Ipv4 server) {
  // -I: ICMP echo probes; UDP probes of two traces at once run into the routers' ICMP rate
  // limits and show hops that answered as "* * *". -n: no name look-ups, at most 24 hops,
  // 0.8 s per reply. The limit only guards against a tracer that hangs; its own limits end it
  // long before. Its standard error (warnings) stays out of the reports.
  const std::vector<std::string> argv = {"/usr/sbin/traceroute", "-I", "-n", "-m", "24", "-w", "0.8", server.text()};
  SpawnOptions opts;
  opts.output = ChildOutput::CaptureStdout;
  auto r = run_process(argv, std::chrono::minutes(10), opts);
  if (!r) return {server, r.error().message};
  // The tracer's bytes are made valid UTF-8 because the text also goes into the JSON report.
  return {server, utf8_lossy(r->output)};
}

std::optional<Game> study_game(const StudyOptions& opt) {
  if (!valid_study_game_id(opt.game_id)) {
    // The id names the report files, so it keeps to characters that are safe in a file name.
    log_error(target, "study: the game id \"{}\" cannot be studied: an id may hold only letters, digits, \"_\" and \"-\"",
              escape_log_text(opt.game_id));
    return std::nullopt;
  }
  const Catalog catalog = load_game_catalog();
  for (const Game& g : catalog.games)
    if (g.id == opt.game_id) return g;
  // The id can be logged unescaped here, as it has passed the character check above.
  log_error(target, "study: unknown game {}", opt.game_id);
  return std::nullopt;
}

int run_study(const std::vector<std::string>& args) {
  const StudyOptions opt = parse_study_args(args);
  const std::optional<Game> game = study_game(opt);
  if (!game) return 2;
  log_info(target, "study: watching {} for up to {} min", game->name, opt.minutes);
  {
    const auto names = study_watch_list(*game, opt.game_id);
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    announce_mode(fmt::format(
        "Study of {} started: the datagrams of {} for up to {} min (until {}), or until 8 s after the game closes; "
        "then a route trace and echoes to its busiest servers. Nothing is printed meanwhile; the report goes to {}",
        game->name, list, opt.minutes, local_time_after(static_cast<double>(opt.minutes)),
        (home_dir() / fmt::format("study-{}.txt", opt.game_id)).string()));
  }

  std::optional<PidOwner> owner = study_owner();
  Discovery d = new_discovery(kStudySession);
  // Set before the start, so the discovery begins with the same user that watched_processes
  // filters by.
  if (owner) d.user = owner->uid;
  start_discovery(d);
  if (!d.trace) {
    log_error(target, "study: {}", d.error.value_or(""));
    return 3;
  }

  StudyReport report;
  report.game = game->name;
  report.started = utc_now_text();
  const auto watch = study_watch_list(*game, opt.game_id);
  // Every time in the loop comes from the discovery's clock, so the differences to start hold.
  const TimePoint start = d.clock->now();
  const TimePoint deadline = study_deadline(start, opt.minutes);
  StudyFlows flows;
  Watch w;
  while (d.clock->now() < deadline) {
    const auto procs = watched_processes(list_processes(), watch, owner);
    const bool runs =
        std::any_of(procs.begin(), procs.end(), [&](const auto& p) { return game_has_process(*game, p.second); });
    if (runs && !w.first_seen) {
      w.first_seen = d.clock->now();
      log_info(target, "study: {} started", game->name);
    } else if (!runs && w.first_seen && !w.exited) {
      w.exited = d.clock->now();
      log_info(target, "study: {} exited", game->name);
    }
    std::set<std::uint32_t> pids;
    for (const auto& [pid, name] : procs) pids.insert(pid);
    set_watched_pids(d, std::move(pids));
    {
      // The lock is held for the pass alone, never through the sleep, so the discovery can go on
      // filling the table.
      const TimePoint now = d.clock->now();
      std::lock_guard lock(d.flow_table->mutex);
      study_flow_pass(flows, d.flow_table->table, procs, start, now);
    }
    // The last traffic after the exit is still recorded: an exit noted at 100 s ends the study at
    // the first look past 108 s. A game that returns meanwhile does not clear the exit.
    if (w.exited && d.clock->now() - *w.exited > 8s) break;
    std::this_thread::sleep_for(2s);
  }
  stop_discovery(d);

  report.game_process_seen = w.first_seen.has_value();
  // Measured before the checks, whose traces can take minutes: for a game still running, that time
  // would count as match length.
  if (w.first_seen) report.match_seconds = whole_seconds(*w.first_seen, w.exited.value_or(d.clock->now()));
  report.flows = busiest_flows(flows);
  report.checks = check_servers(choose_study_servers(report.flows));
  if (!w.first_seen) report.notes.push_back(fmt::format("{} never started during the study.", game->name));
  write_reports(report, opt.game_id, opt.quiet);
  return 0;
}

}  // namespace trelvo
