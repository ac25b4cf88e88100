#pragma once
// The engine's one state document, its event log, and the relay score that orders a
// session's relays. Only the engine thread writes it; readers lock and copy it whole.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probe/stats.h"

namespace trelvo {

struct EngineStatus {
  enum class Kind { Off, Connecting, Active, Disconnecting };
  Kind kind = Kind::Off;
  std::string progress;  // only with Connecting

  static EngineStatus off() { return {}; }
  static EngineStatus connecting(std::string text) { return {Kind::Connecting, std::move(text)}; }
  static EngineStatus active() { return {Kind::Active, {}}; }
  static EngineStatus disconnecting() { return {Kind::Disconnecting, {}}; }
  bool operator==(const EngineStatus&) const = default;
};

// "Off", "Active", "Disconnecting", or Connecting("<progress>").
// A text as a double-quoted string with backslash escapes, so a quote inside it cannot end it early.
std::string debug_quoted(std::string_view text);
std::string fmt_engine_status(const EngineStatus& s);

struct RouteTest {
  std::string label;
  std::string region;
  std::string endpoint;  // "a.b.c.d:port", empty when unparsed or unresolved
  std::optional<ProbeStats> stats;
  std::optional<double> handshake_ms;
  std::optional<std::string> error;
  bool operator==(const RouteTest&) const = default;
};

inline constexpr std::size_t max_engine_events = 200;
inline constexpr std::size_t max_history_entries = 600;

struct EngineState {
  EngineStatus status;
  std::string message = "Ready";
  std::string game;
  std::string region;
  std::string relay_label;
  std::string relay_endpoint;
  std::vector<std::string> backups;
  std::vector<std::string> routes;
  std::vector<std::pair<double, std::optional<double>>> history;
  ProbeStats live;
  std::optional<std::uint64_t> handshake_age_s;
  std::optional<std::uint32_t> handshake_rtt_ms;
  double game_tx_pps = 0;
  double game_rx_pps = 0;
  std::uint64_t game_tx_total = 0;
  std::uint64_t game_rx_total = 0;
  std::optional<double> down_loss_pct;
  std::uint64_t down_packets_30s = 0;
  std::uint64_t down_lost_total = 0;
  std::uint64_t down_packets_total = 0;
  std::optional<std::uint64_t> route_install_ms;
  std::optional<std::uint64_t> connected_at;
  std::uint32_t failovers = 0;
  std::vector<RouteTest> tests;
  bool testing = false;
  std::optional<std::string> wintun_version;  // "Linux TUN, kernel {release}" on this system
  std::optional<std::uint32_t> mtu;
  std::uint32_t copies = 0;
  std::vector<std::string> events;
  std::uint64_t connects = 0;  // Connect commands taken up: a refusal no frame saw shows too


  bool operator==(const EngineState&) const = default;
};

// The state behind its one lock, shared by the engine and its readers.
struct SharedEngineState {
  mutable std::mutex mu;
  EngineState state;

  EngineState copy() const {
    std::lock_guard lock(mu);
    return state;
  }
};

// What a Connect puts in place: starting values with `events` and `tests` kept, `connects`
// counted up, then
// Connecting "Preparing" with the Connect's game, region and route texts.
void reset_for_connect(EngineState& s, std::string game, std::string region, std::vector<std::string> routes);

// Appends one line to the 200-line ring: "HH:MM:SS text" with the UTC time of day.
void push_event_line(EngineState& s, std::string_view time_of_day, std::string_view text);

// One engine event: the log line (before the lock), then `message` and the ring.
void log_event(SharedEngineState& shared, std::string_view text);
void log_event_text(SharedEngineState& shared, const char* text);
// The event, then `status` Off (a connect or failover that failed).
void log_event_status_off(SharedEngineState& shared, std::string_view text);

// Active on the relay that is up; the other labels of the session, in order, become
// `backups`. The caller holds the lock.
void mark_session_active(EngineState& s, std::string_view relay_label, std::string_view relay_endpoint,
                         std::span<const std::string> session_labels);

std::optional<double> relay_test_score(const RouteTest& t);
// True when relay `a` sorts before relay `b` by their first test result's score.
bool relay_score_order(std::span<const RouteTest> tests, std::string_view a, std::string_view b);
std::string format_relay_test_line(const RouteTest& t);

std::uint64_t unix_now_secs();

}  // namespace trelvo
