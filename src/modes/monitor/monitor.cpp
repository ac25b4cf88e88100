/*
 * Measures TCP connection times to the fixed regions and ICMP echo times to the targets named on
 * the command line, and appends them to monitor.csv until the wanted hours have passed.
 * run_monitor reads the switches, opens the file and then repeats a cycle: probe everything in
 * turn, turn the samples into rows, write the rows, sleep out the rest of the cycle. The probes
 * run one after another on one thread, so slow ones lengthen a cycle and never overlap the next. A
 * probe without an answer is kept as an empty sample and does not end the run.
 */
#include "modes/monitor/monitor.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/files.h"
#include "core/home.h"
#include "core/log.h"
#include "core/wg_conf.h"
#include "modes/announce.h"
#include "modes/modes.h"
#include "platform/info_box.h"
#include "platform/tcp.h"
#include "probe/icmp.h"

namespace trelvo {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
constexpr std::string_view target = "Trelvo::monitor";

// from_chars takes no leading plus, so one is cut off here. A second sign is then refused, or
// "+-5" would read as -5. The whole text must be used up: "14h" gives none.
std::optional<double> parse_double(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Negative hours end at once; hours beyond what a deadline can hold never end.
Steady::time_point monitor_deadline(Steady::time_point now, double hours) {
  if (hours <= 0) return now;
  const double room = std::chrono::duration<double>(Steady::time_point::max() - now).count() / 3600.0;
  // Written as a negation so that NaN lands here too. Using half the room as the limit keeps the
  // conversion below well inside the clock's range.
  if (!(hours < room * 0.5)) return Steady::time_point::max();
  return now + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(hours * 3600.0));
}

std::chrono::milliseconds cycle_length() {
  if (const char* v = std::getenv(kMonitorCycleTestSetting)) {
    unsigned s = 0;
    std::string_view t(v);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), s);
    // The whole text must be a number from 1 to 3600: "0", "90s" and "4000" all leave the 60 s
    // cycle.
    if (ec == std::errc() && end == t.data() + t.size() && s > 0 && s <= 3600) return std::chrono::seconds(s);
  }
  return 60s;
}

std::string local_minute_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// The name is resolved once, before the clock starts, so the lookup does not count in the times. A
// failed lookup leaves stats empty. When all five tries time out, a region takes about 5 x (500 +
// 200) ms = 3.5 s.
MonitorRow measure_region(const MonitorRegion& region) {
  MonitorRow row{region.label, "tcp", std::nullopt};
  auto addr = resolve_endpoint_v4(fmt::format("{}:443", region.host));
  if (!addr) return row;
  const auto remote = SocketAddress::from_v4(Ipv4::of(addr->ip[0], addr->ip[1], addr->ip[2], addr->ip[3]), 443);
  std::vector<ProbeSample> samples;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Steady::now();
    auto sock = TcpSocket::connect(remote, 500ms);
    if (sock) {
      sock->close();
      samples.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    } else {
      samples.push_back(std::nullopt);
    }
    std::this_thread::sleep_for(200ms);
  }
  row.stats = probe_stats_from_samples(samples);
  return row;
}

MonitorRow measure_target(IcmpHandle& icmp, const MonitorTarget& t) {
  std::vector<ProbeSample> samples;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    samples.push_back(icmp_echo(icmp, t.addr, 1s));
  }
  return {t.name, "icmp", probe_stats_from_samples(samples)};
}

}  // namespace

MonitorOptions parse_monitor_args(const std::vector<std::string>& args) {
  MonitorOptions o;
  bool hours_seen = false;
  // The bound drops a switch that stands last without a value. The first --hours counts even when
  // its value is unreadable; the default of 14 then stays.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--hours" && !hours_seen) {
      hours_seen = true;
      auto h = parse_double(args[i + 1]);
      if (h && !std::isnan(*h)) o.hours = *h;
    } else if (args[i] == "--target") {
      const std::string& v = args[i + 1];
      const auto eq = v.find('=');
      if (eq == std::string::npos) continue;
      if (auto addr = Ipv4::parse(std::string_view(v).substr(eq + 1))) o.targets.push_back({v.substr(0, eq), *addr});
    }
  }
  return o;
}

std::string format_monitor_hours(double hours) {
  if (!std::isfinite(hours)) return fmt::format("{}", hours);
  // 14 matches with no decimals as "14"; 0.25 fails as "0" and "0.2" and matches as "0.25".
  for (int digits = 0; digits <= 400; ++digits) {
    std::string s = fmt::format("{:.{}f}", hours, digits);
    if (std::strtod(s.c_str(), nullptr) == hours) return s;
  }
  return fmt::format("{:f}", hours);
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // A quote inside the field is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string format_monitor_row(std::string_view local_time, const MonitorRow& row) {
  std::string head = fmt::format("{},{},{}", local_time, csv_field(row.target), row.kind);
  // Four empty time columns, then 100 as the loss, so the row still has the header's eight
  // columns.
  if (!row.stats) return head + ",,,,,100\n";
  const ProbeStats& s = *row.stats;
  const double max_ms = s.received > 0 ? std::max(s.median_ms, s.p95_ms) : 0.0;
  return fmt::format("{},{:.1f},{:.1f},{:.1f},{:.1f},{:.0f}\n", head, s.median_ms, s.p95_ms, max_ms, s.jitter_ms,
                     std::round(s.loss_pct));
}

int run_monitor(const std::vector<std::string>& args) {
  const MonitorOptions opt = parse_monitor_args(args);
  const auto path = home_dir() / "monitor.csv";
  // Asked before the open, because O_CREAT makes the file and the answer would then be yes even on
  // a first run.
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  const int fd = open_user_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return 2;
  if (!existed) {
    std::string header = kMonitorHeader;
    header += '\n';
    (void)write_all(fd, header);
  }
  log_info(target, "monitor: {} candidate regions + {} targets for {} h -> {}", kMonitorRegions.size(),
           opt.targets.size(), format_monitor_hours(opt.hours), path.string());
  announce_mode(fmt::format(
      "Monitor started: TCP connection times to {} cloud regions and ICMP echoes to {} target(s), once a minute for "
      "{} h (until {}). Nothing is printed meanwhile; each minute's rows are appended to {}",
      kMonitorRegions.size(), opt.targets.size(), format_monitor_hours(opt.hours), local_time_after(opt.hours * 60),
      path.string()));
  auto icmp = open_icmp();
  const auto deadline = monitor_deadline(Steady::now(), opt.hours);
  const auto cycle = cycle_length();
  while (Steady::now() < deadline) {
    const auto cycle_start = Steady::now();
    // One time for the whole cycle, so its rows share it however long the probes take.
    const std::string when = local_minute_text();
    std::vector<MonitorRow> rows;
    for (const auto& region : kMonitorRegions) rows.push_back(measure_region(region));
    // Without an ICMP socket the targets get no rows, while the regions are still measured.
    if (icmp)
      for (const auto& t : opt.targets) rows.push_back(measure_target(*icmp, t));
    for (const auto& row : rows) (void)write_all(fd, format_monitor_row(when, row));
    // Counted from the start of the cycle, so probe time is not added to it. After an overrun this
    // returns at once. The deadline is tested between cycles, so a cycle once begun is finished.
    std::this_thread::sleep_until(cycle_start + cycle);
  }
  log_info(target, "monitor: finished");
  say_on_terminal(fmt::format("Monitor results written to {}", path.string()));
  if (icmp) close_icmp(*icmp);
  ::close(fd);
  return 0;
}

}  // namespace trelvo
