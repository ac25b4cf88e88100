/*
 * Builds and edits the shared state document and turns route test results into scores, sort order
 * and text. Functions taking an EngineState leave locking to the caller, while those taking a
 * SharedEngineState lock it themselves. A lower score is better, and a relay without one sorts
 * last.
 */
#include "engine/engine_state.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/text.h"

namespace trelvo {
namespace {

constexpr std::string_view engine_target = "Trelvo::engine";

// The first test with this label decides, even when it has no score and a later one does.
double score_or_max(std::span<const RouteTest> tests, std::string_view label) {
  for (const auto& t : tests)
    if (t.label == label) return relay_test_score(t).value_or(std::numeric_limits<double>::max());
  return std::numeric_limits<double>::max();
}

}  // namespace

// The progress text as a quoted string with backslash escapes, so a quote inside it
// cannot end the text early.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  return out + "\"";
}

std::string fmt_engine_status(const EngineStatus& s) {
  switch (s.kind) {
    case EngineStatus::Kind::Off: return "Off";
    case EngineStatus::Kind::Connecting: return fmt::format("Connecting({})", debug_quoted(s.progress));
    case EngineStatus::Kind::Active: return "Active";
    case EngineStatus::Kind::Disconnecting: return "Disconnecting";
  }
  return "Off";
}

void reset_for_connect(EngineState& s, std::string game, std::string region, std::vector<std::string> routes) {
  // Taken out first, because the assignment of a fresh EngineState below replaces every field.
  auto events = std::move(s.events);
  auto tests = std::move(s.tests);
  const auto connects = s.connects + 1;
  s = EngineState{};
  s.events = std::move(events);
  s.tests = std::move(tests);
  s.connects = connects;
  s.status = EngineStatus::connecting("Preparing");
  s.game = std::move(game);
  s.region = std::move(region);
  s.routes = std::move(routes);
}

void push_event_line(EngineState& s, std::string_view time_of_day, std::string_view text) {
  s.message = std::string(text);
  // At 200 lines the oldest goes, leaving 199, and the new line makes 200 again.
  if (s.events.size() >= max_engine_events) s.events.erase(s.events.begin(), s.events.end() - (max_engine_events - 1));
  s.events.push_back(fmt::format("{} {}", time_of_day, text));
}

void log_event(SharedEngineState& shared, std::string_view text) {
  log_info(engine_target, "{}", text);
  const auto now = utc_now_text();
  std::lock_guard lock(shared.mu);
  // Characters 11 to 18 of the timestamp are HH:MM:SS; a text shorter than 11 would throw.
  push_event_line(shared.state, std::string_view(now).substr(11, 8), text);
}

void log_event_text(SharedEngineState& shared, const char* text) { log_event(shared, text); }

void log_event_status_off(SharedEngineState& shared, std::string_view text) {
  log_event(shared, text);
  // Locked only after log_event has returned, since that takes the same non-recursive mutex.
  std::lock_guard lock(shared.mu);
  shared.state.status = EngineStatus::off();
}

void mark_session_active(EngineState& s, std::string_view relay_label, std::string_view relay_endpoint,
                         std::span<const std::string> session_labels) {
  s.status = EngineStatus::active();
  s.relay_label = std::string(relay_label);
  s.relay_endpoint = std::string(relay_endpoint);
  s.backups.clear();
  for (const auto& l : session_labels)
    if (l != relay_label) s.backups.push_back(l);
}

// Lower is better: p95 40 ms with jitter 5 ms scores 45. Once echoes came back they alone decide,
// so 5% loss or more means no score even with a good handshake. The handshake time counts only
// when no echo was answered.
std::optional<double> relay_test_score(const RouteTest& t) {
  if (t.error && !t.handshake_ms) return std::nullopt;
  std::optional<double> score;
  if (t.stats && t.stats->received > 0) {
    if (t.stats->loss_pct < 5.0) score = t.stats->p95_ms + t.stats->jitter_ms;
  } else if (t.handshake_ms) {
    score = *t.handshake_ms;
  }
  if (score && !std::isfinite(*score)) return std::nullopt;
  return score;
}

bool relay_score_order(std::span<const RouteTest> tests, std::string_view a, std::string_view b) {
  // Calling every pair equal lets a stable sort keep the given order.
  if (tests.empty()) return false;
  return score_or_max(tests, a) < score_or_max(tests, b);
}

// Echo figures come first, then the handshake alone, then the count of unanswered echoes; a test
// with none of these gives an empty text.
std::string format_relay_test_line(const RouteTest& t) {
  if (t.stats && t.stats->received > 0) {
    if (t.handshake_ms) return fmt::format("{} \u00b7 handshake {:.0f} ms", fmt_probe_stats(*t.stats), *t.handshake_ms);
    return fmt_probe_stats(*t.stats);
  }
  if (t.handshake_ms) return fmt::format("handshake {:.0f} ms (relay ignores ping)", *t.handshake_ms);
  if (t.stats) return fmt::format("no replies ({} sent)", t.stats->sent);
  return {};
}

std::uint64_t unix_now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace trelvo
