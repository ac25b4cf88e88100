/*
 * Builds a plain-text diagnostics report from a SupportReportInput and takes secrets out of log
 * lines. collect_system_inputs fills in the time, the adapters and the log; the caller sets the
 * other fields, and build_support_report then writes the text from top to bottom. Before the log
 * block it joins the caller's secrets with the keys found in the relay configurations and passes
 * each log line through redact_log_line. No state is kept between calls.
 */
#include "ui/support_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "core/logger.h"
#include "core/text.h"
#include "core/wg_conf.h"
#include "routes/install.h"

namespace trelvo {
namespace {

constexpr std::string_view kRemoved = "[removed]";

template <class T>
std::string opt_int(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

// The shortest text that reads back as the same number, with at least one decimal.
std::string opt_decimal(const std::optional<double>& v) {
  if (!v) return "None";
  std::string s = fmt::format("{}", *v);
  // A dot, an exponent or the letters of inf and nan leave the text alone; otherwise 3 becomes
  // 3.0, while 2.5 stays as it is.
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return "Some(" + s + ")";
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::string live_text(const ProbeStats& s) {
  // Checked first, as there are no timings to show without a reply; only the sent count is printed
  // then.
  if (s.received == 0) return fmt::format("no replies ({} sent)", s.sent);
  return fmt::format("{:.0f} ms (p95 {:.0f}, jitter {:.1f}, loss {:.0f}%)", s.median_ms, s.p95_ms, s.jitter_ms,
                     s.loss_pct);
}

std::string game_process_text(const std::optional<std::pair<std::uint32_t, std::string>>& p) {
  return p ? fmt::format("Some(({}, {}))", p->first, debug_quoted(p->second)) : "None";
}

std::string relay_line(const RelayProfile& r) {
  // Only the endpoint is taken from a configuration that parses. One that fails still gets its
  // line, with the parser's message in place of the endpoint.
  auto conf = parse_wg_conf(r.conf);
  std::string where = conf ? conf->endpoint : "invalid: " + conf.error().message;
  return fmt::format("  {} [{}] {}", r.label, r.region, where);
}

std::string conflicts(const std::vector<AdapterInfo>& adapters) {
  std::vector<std::string> found;
  for (const auto& a : adapters)
    if (auto d = describe_other_vpn_adapter(a)) found.push_back(*d);
  return found.empty() ? "none" : joined(found);
}

bool base64_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

// 43 Base64 characters and one '=' standing alone: the text form of a 32-byte key.
void remove_key_words(std::string& line) {
  // Tries each position as the start of a 44-character word. After a replacement the scan goes on
  // in the shortened line, so a second key is found too.
  for (std::size_t i = 0; i + 44 <= line.size(); ++i) {
    // A Base64 character just before means this is the middle of a longer word, which stays whole.
    if (i > 0 && base64_char(line[i - 1])) continue;
    std::size_t n = 0;
    while (n < 43 && base64_char(line[i + n])) ++n;
    if (n != 43 || line[i + 43] != '=') continue;
    if (i + 44 < line.size() && (base64_char(line[i + 44]) || line[i + 44] == '=')) continue;
    line.replace(i, 44, kRemoved);
  }
}

void remove_bearer(std::string& line) {
  static constexpr std::string_view word = "Bearer ";
  for (std::size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
    // The token ends at white space or a double quote, so a quoted "Bearer abc" becomes "Bearer
    // [removed]" and keeps its closing quote.
    std::size_t start = at + word.size(), end = start;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) && line[end] != '"') ++end;
    if (end > start) line.replace(start, end - start, kRemoved);
  }
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string> conf_secret_values(const std::string& conf) {
  std::vector<std::string> out;
  std::string_view rest = conf;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a newline this was the last line, and the empty view ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The first '=' divides key from value, so the '=' that ends a Base64 key stays in the value:
    // "PrivateKey = abc=" gives "abc=".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = trimmed(line.substr(0, eq));
    if (!same_word(key, "PrivateKey") && !same_word(key, "PresharedKey")) continue;
    // Trimming also drops the carriage return of a text with Windows line ends, which would keep
    // the value from matching in a log line.
    std::string value = trimmed(line.substr(eq + 1));
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

std::string redact_log_line(std::string line, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty text matches everywhere, so the loop below would insert "[removed]" without end.
    if (s.empty()) continue;
    // The search goes on behind the inserted text, so a secret that is itself part of "[removed]"
    // is not found there again.
    for (std::size_t at = line.find(s); at != std::string::npos; at = line.find(s, at + kRemoved.size()))
      line.replace(at, s.size(), kRemoved);
  }
  // The exact secrets go first; these two passes then find keys and tokens by their shape, without
  // knowing their values.
  remove_key_words(line);
  remove_bearer(line);
  return line;
}

void collect_system_inputs(SupportReportInput& in) {
  in.now_text = utc_now_text();
  in.adapters = list_ipv4_adapters();
  // A copy, so both adapter blocks of the report describe one and the same listing.
  in.conflict_adapters = in.adapters;
  in.log_lines = log_lines_snapshot(kSupportLogLines);
}

std::string build_support_report(const SupportReportInput& in) {
  const EngineState& s = in.state;
  std::string out;
  auto line = [&out](std::string text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("Trelvo {} diagnostics ({})", "0.1.0", in.now_text));
  line(fmt::format("admin: {}", in.elevated || in.worker_connected));
  line(fmt::format("wintun driver: {}", s.wintun_version.value_or("?")));
  line(fmt::format("adapter MTU: {}", s.mtu ? std::to_string(*s.mtu) : "?"));
  line(fmt::format("status: {}", fmt_engine_status(s.status)));
  line(fmt::format("message: {}", s.message));
  line(fmt::format("game: {} / region: {}", s.game, s.region));
  line(fmt::format("relay: {} {}", s.relay_label, s.relay_endpoint));
  line(fmt::format("backups: {}", joined(s.backups)));
  line(fmt::format("routes: {}", joined(s.routes)));
  line(fmt::format("live: {}", live_text(s.live)));
  line(fmt::format("handshake age: {}s rtt: {}ms", opt_int(s.handshake_age_s), opt_int(s.handshake_rtt_ms)));
  line(fmt::format("game packets up/down: {} / {} (now {:.0f}/{:.0f} pps)", s.game_tx_total, s.game_rx_total,
                   s.game_tx_pps, s.game_rx_pps));
  line(fmt::format("route install: {} ms, failovers: {}", opt_int(s.route_install_ms), s.failovers));
  line(fmt::format("packet loss relay->pc: recent {}% of {} packets, session {} of {} lost",
                   opt_decimal(s.down_loss_pct), s.down_packets_30s, s.down_lost_total, s.down_packets_total));
  line("");
  line("adapters:");
  for (const auto& a : in.adapters) line(fmt::format("  {} [{}] up={}", a.name, a.description, a.up));
  line(fmt::format("conflicting adapters: {}", conflicts(in.conflict_adapters)));
  line(fmt::format("game process: {}, udp sockets: {}", game_process_text(in.game_process), in.game_udp_endpoints));
  line("relays (keys never included):");
  for (const auto& r : in.relays) line(relay_line(r));
  line("route tests:");
  for (const auto& t : s.tests) line(fmt::format("  {} {}: {}", t.label, t.endpoint, format_relay_test_line(t)));
  line("");
  line("recent log:");
  // The input is const, so the relays' keys are added to a copy, and before the first log line is
  // written.
  std::vector<std::string> secrets = in.secrets;
  for (const auto& r : in.relays)
    for (auto& v : conf_secret_values(r.conf)) secrets.push_back(std::move(v));
  // Keeps the newest lines: 75 lines skip 15, and 60 or fewer skip none. Without the comparison
  // the unsigned subtraction would wrap for a short log.
  std::size_t skip = in.log_lines.size() > kSupportLogLines ? in.log_lines.size() - kSupportLogLines : 0;
  for (std::size_t i = skip; i < in.log_lines.size(); ++i) line(redact_log_line(in.log_lines[i], secrets));
  return out;
}

}  // namespace trelvo
