/*
 * Checks the scoring of route tests and the engine's state document on values built by hand,
 * without an engine thread. Two small builders make probe results, which the scoring tests pass to
 * the score, the text line and the sort order used to rank relays. The state tests then follow the
 * document through its life: event logging, the reset before a connect, and the move to an active
 * session. The last test covers the printed form of a status.
 */
#include "engine/engine_state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>

namespace trelvo {
namespace {

ProbeStats stats(std::uint64_t sent, std::uint64_t received, double median, double p95, double jitter) {
  ProbeStats s;
  s.sent = sent;
  s.received = received;
  s.median_ms = median;
  s.p95_ms = p95;
  s.jitter_ms = jitter;
  // With nothing sent the loss is 0, which avoids a division by zero. The subtraction is unsigned,
  // so received must not exceed sent. For 12 sent and 11 received it gives 8.33, shown as 8% in
  // the line.
  s.loss_pct = sent ? double(sent - received) * 100.0 / double(sent) : 0.0;
  return s;
}

RouteTest test_of(std::string label, std::optional<ProbeStats> s, std::optional<double> hs,
                  std::optional<std::string> err = std::nullopt) {
  RouteTest t;
  t.label = std::move(label);
  t.stats = s;
  t.handshake_ms = hs;
  t.error = std::move(err);
  return t;
}

TEST(RelayScore, ScoreAndLine) {
  struct Case {
    const char* name;
    RouteTest test;
    std::optional<double> score;
    std::string line;
  };
  // The score is p95 plus jitter: 25.6 + 1.26 = 26.86 in the first case, 30 + 2 = 32 in the
  // second. A loss of 5 % or more gives no score, and the limit itself already counts as too much.
  // Without a single echo the handshake time is the score. An error rules a relay out even if its
  // echoes were answered, while a missing handshake time alone does not.
  const std::vector<Case> cases = {
      {"echoes and handshake", test_of("a", stats(12, 12, 20.4, 25.6, 1.26), 18.2), 26.86,
       "20 ms (p95 26, jitter 1.3, loss 0%) \u00b7 handshake 18 ms"},
      {"echoes only", test_of("a", stats(12, 12, 20, 30, 2), std::nullopt), 32, "20 ms (p95 30, jitter 2.0, loss 0%)"},
      {"one of twelve lost", test_of("a", stats(12, 11, 20, 30, 2), 18.0), std::nullopt,
       "20 ms (p95 30, jitter 2.0, loss 8%) \u00b7 handshake 18 ms"},
      {"loss of exactly 5%", test_of("a", stats(20, 19, 20, 30, 2), 18.0), std::nullopt,
       "20 ms (p95 30, jitter 2.0, loss 5%) \u00b7 handshake 18 ms"},
      {"relay ignores ping", test_of("a", stats(12, 0, 0, 0, 0), 18.2), 18.2, "handshake 18 ms (relay ignores ping)"},
      {"handshake without echoes measured", test_of("a", std::nullopt, 18.2), 18.2,
       "handshake 18 ms (relay ignores ping)"},
      {"nothing answered", test_of("a", stats(12, 0, 0, 0, 0), std::nullopt), std::nullopt, "no replies (12 sent)"},
      {"handshake failed, echoes answered",
       test_of("a", stats(12, 12, 20, 30, 2), std::nullopt, "no WireGuard handshake reply"), std::nullopt,
       "20 ms (p95 30, jitter 2.0, loss 0%)"},
      {"configuration error", test_of("a", std::nullopt, std::nullopt, "bad key"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto score = relay_test_score(c.test);
    // Stops the test on a mismatch, because the comparison below dereferences both values.
    ASSERT_EQ(score.has_value(), c.score.has_value()) << c.name;
    if (score) {
      // Sums such as 25.6 + 1.26 are not exact in binary, hence the tolerance.
      EXPECT_NEAR(*score, *c.score, 1e-9) << c.name;
    }
    EXPECT_EQ(format_relay_test_line(c.test), c.line) << c.name;
  }
}

TEST(RelayScore, OrderingIsStableAndPutsUnscoredLast) {
  // The scores are: lossy none (1 of 12 is 8.3 %), slow 60 + 1 = 61, fast 10, tied 10. If the
  // second "fast" entry counted, its score of 1 would put it ahead of "tied".
  const std::vector<RouteTest> tests = {
      test_of("lossy", stats(12, 11, 5, 5, 0), 3.0),
      test_of("slow", stats(12, 12, 50, 60, 1), 40.0),
      test_of("fast", std::nullopt, 10.0),
      test_of("fast", stats(12, 12, 1, 1, 0), 1.0),  // only the first result of a label counts
      test_of("tied", std::nullopt, 10.0),
  };
  std::vector<std::string> relays = {"untested", "lossy", "slow", "tied", "fast"};
  std::stable_sort(relays.begin(), relays.end(),
                   [&](const auto& a, const auto& b) { return relay_score_order(tests, a, b); });
  // "tied" and "fast" both score 10 and keep their input order, as do "untested" and "lossy",
  // which have no score.
  EXPECT_EQ(relays, (std::vector<std::string>{"tied", "fast", "slow", "untested", "lossy"}));
  // Two relays without results are equal, so neither comes before the other; a sort needs that
  // from its comparison.
  EXPECT_FALSE(relay_score_order({}, "a", "b"));
  EXPECT_FALSE(relay_score_order({}, "b", "a"));
}

TEST(EngineStateDoc, EventRingAndMessage) {
  SharedEngineState shared;
  // One event more than the list holds: the 201st pushes out "event 1", so the front becomes
  // "event 2".
  for (int i = 1; i <= 201; ++i) log_event(shared, fmt::format("event {}", i));
  const auto s = shared.copy();
  ASSERT_EQ(s.events.size(), 200u);
  EXPECT_TRUE(std::regex_match(s.events.front(), std::regex(R"(\d\d:\d\d:\d\d event 2)"))) << s.events.front();
  EXPECT_TRUE(std::regex_match(s.events.back(), std::regex(R"(\d\d:\d\d:\d\d event 201)"))) << s.events.back();
  // The message is the last event without the time that the list puts in front.
  EXPECT_EQ(s.message, "event 201");

  log_event_status_off(shared, "gone");
  EXPECT_EQ(shared.copy().status, EngineStatus::off());
  EXPECT_EQ(shared.copy().message, "gone");
}

TEST(EngineStateDoc, StartingValuesResetAndActive) {
  EngineState s;
  EXPECT_EQ(s.status, EngineStatus::off());
  EXPECT_EQ(s.message, "Ready");
  EXPECT_EQ(s.copies, 0u);
  // These values are optional and stay unset until there is something to report.
  EXPECT_FALSE(s.wintun_version || s.mtu || s.connected_at || s.handshake_age_s || s.down_loss_pct);

  // Fills the document with leftovers of an earlier session, to show which ones the reset clears.
  s.events = {"00:00:01 old"};
  s.tests = {test_of("a", std::nullopt, 1.0)};
  s.relay_label = "old relay";
  s.failovers = 3;
  s.history = {{1.0, 20.0}};
  // Events and route test results survive the reset, so the log goes on and the results remain for
  // ranking relays. The relay label, failover count and history belong to one session and are
  // cleared.
  reset_for_connect(s, "Game", "Europe", {"1.2.3.0/24"});
  EXPECT_EQ(s.status, EngineStatus::connecting("Preparing"));
  EXPECT_EQ(fmt_engine_status(s.status), "Connecting(\"Preparing\")");
  EXPECT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.tests.size(), 1u);
  EXPECT_EQ(s.relay_label, "");
  EXPECT_EQ(s.failovers, 0u);
  EXPECT_TRUE(s.history.empty());
  EXPECT_EQ(s.message, "Ready");
  EXPECT_EQ(s.game, "Game");
  EXPECT_EQ(s.routes, (std::vector<std::string>{"1.2.3.0/24"}));

  const std::vector<std::string> labels = {"A", "B", "C"};
  mark_session_active(s, "B", "198.51.100.7:51820", labels);
  EXPECT_EQ(s.status, EngineStatus::active());
  EXPECT_EQ(fmt_engine_status(s.status), "Active");
  EXPECT_EQ(s.relay_endpoint, "198.51.100.7:51820");
  // The backups are the given labels without the active one, in their old order: A, B, C without B
  // leaves A, C.
  EXPECT_EQ(s.backups, (std::vector<std::string>{"A", "C"}));
}

TEST(EngineStatusText, ProgressIsQuotedWithEscapes) {
  // Quotes and backslashes gain a backslash, and a newline becomes a backslash and an n, so the
  // text stays on one line. The literals here are escaped once more for C++: the third progress is
  // C:\dir and its expected text holds two backslashes.
  const std::pair<const char*, const char*> cases[] = {
      {"Preparing", "Connecting(\"Preparing\")"},
      {"relay \"A\"", "Connecting(\"relay \\\"A\\\"\")"},
      {"C:\\dir", "Connecting(\"C:\\\\dir\")"},
      {"two\nlines", "Connecting(\"two\\nlines\")"},
  };
  for (const auto& [progress, text] : cases) EXPECT_EQ(fmt_engine_status(EngineStatus::connecting(progress)), text);
}

}  // namespace
}  // namespace trelvo
