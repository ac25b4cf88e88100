// The direct-ping baseline without a network: the target choice, the sample ring and the
// frame logic that steers the thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "account/auth.h"
#include "ui/app.h"
#include "ui/direct_ping.h"
#include "ui/window_control.h"
#include "fakes.h"

namespace trelvo {
namespace {

using Kind = EngineStatus::Kind;
// Stand for addresses seen in game traffic. The route lists below contain neither, so a result
// equal to one of them can only have come from the match or top list.
const Ipv4 kMatch = Ipv4::of(155, 133, 252, 9), kTop = Ipv4::of(162, 254, 197, 40);
// The address expected for lol and valorant in eu-west when there is no traffic. It comes from no
// route in the tables either.
const Ipv4 kEuWestDefault = Ipv4::of(104, 160, 141, 3);

Game game(std::string id, std::map<std::string, std::vector<std::string>> routes) {
  Game g;
  g.id = id;
  g.name = id;
  g.routes = std::move(routes);
  return g;
}

// Gives an optional so a table row can use it directly as its expected target. Callers that
// dereference it must pass text that parses.
std::optional<Ipv4> ip(const char* text) { return Ipv4::parse(text); }

TEST(DirectPingTarget, PreferenceAndDisabledCases) {
  const Game cs2 = game("cs2", {{"eu-west", {"155.133.230.0/24", "45.1.2.0/24"}},
                               {"us-east", {"10.0.0.0/8", "155.133.226.7/32"}},
                               {"asia", {"155.133.226.7/31"}},
                               {"africa", {}},
                               {"bad", {"10.0.0.0/8", "not a route"}}});
  const Game lol = game("lol", {{"eu-west", {"45.1.2.0/24"}}, {"us-east", {"46.2.0.0/16"}}});
  const Game valorant = game("valorant", {});
  const std::vector<Ipv4> match{kMatch, Ipv4::of(155, 133, 252, 10)}, top{kTop}, none;
  // The two lists are held by reference, so each row must name a vector that outlives the table.
  // That is why even the empty list is a named variable.
  struct Case {
    const char* what;
    Kind status;
    bool pending, signed_in;
    const std::vector<Ipv4>& match;
    const std::vector<Ipv4>& top;
    const Game* game;
    const char* region;
    std::optional<Ipv4> want;
  } cases[] = {
      {"match servers first", Kind::Off, false, true, match, top, &cs2, "eu-west", kMatch},
      {"then top servers", Kind::Off, false, true, none, top, &cs2, "eu-west", kTop},
      {"traffic wins over the fixed address", Kind::Off, false, true, match, none, &lol, "eu-west", kMatch},
      {"traffic without the game in the catalog", Kind::Off, false, true, none, top, nullptr, "eu-west", kTop},
      {"lol in eu-west", Kind::Off, false, true, none, none, &lol, "eu-west", kEuWestDefault},
      {"valorant in eu-west without routes", Kind::Off, false, true, none, none, &valorant, "eu-west", kEuWestDefault},
      {"lol elsewhere takes its route", Kind::Off, false, true, none, none, &lol, "us-east", ip("46.2.0.1")},
      {"first network after sorting, /24", Kind::Off, false, true, none, none, &cs2, "eu-west", ip("45.1.2.1")},
      {"refused entry skipped, /32 is itself", Kind::Off, false, true, none, none, &cs2, "us-east", ip("155.133.226.7")},
      {"/31 is its network", Kind::Off, false, true, none, none, &cs2, "asia", ip("155.133.226.6")},
      {"engine connecting", Kind::Connecting, false, true, match, top, &cs2, "eu-west", {}},
      {"engine active", Kind::Active, false, true, match, top, &cs2, "eu-west", {}},
      {"engine disconnecting", Kind::Disconnecting, false, true, match, top, &cs2, "eu-west", {}},
      {"connect pending", Kind::Off, true, true, match, top, &cs2, "eu-west", {}},
      {"no session", Kind::Off, false, false, match, top, &cs2, "eu-west", {}},
      {"game missing", Kind::Off, false, true, none, none, nullptr, "eu-west", {}},
      {"region not listed", Kind::Off, false, true, none, none, &cs2, "south", {}},
      {"empty route list", Kind::Off, false, true, none, none, &cs2, "africa", {}},
      {"only unusable routes", Kind::Off, false, true, none, none, &cs2, "bad", {}},
      {"valorant elsewhere without routes", Kind::Off, false, true, none, none, &valorant, "us-east", {}},
  };
  for (const Case& c : cases) {
    DirectPingInputs in{c.status, c.pending, c.signed_in, c.match, c.top, c.game, c.region};
    auto got = direct_ping_target(in);
    // Compared as text, with "none" for no target, so a failure prints readable addresses.
    EXPECT_EQ(got ? got->text() : "none", c.want ? c.want->text() : "none") << c.what;
  }
}

TEST(DirectPingTarget, RouteAddress) {
  struct Case {
    Ipv4Bytes addr;
    std::uint8_t prefix;
    const char* want;
  } cases[] = {
      {{0, 0, 0, 0}, 0, "0.0.0.1"},        {{10, 1, 2, 0}, 24, "10.1.2.1"},
      {{10, 1, 2, 77}, 24, "10.1.2.1"},    {{10, 1, 2, 4}, 30, "10.1.2.5"},
      {{10, 1, 2, 7}, 31, "10.1.2.6"},     {{10, 1, 2, 7}, 32, "10.1.2.7"},
      {{10, 128, 0, 0}, 9, "10.128.0.1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(route_ping_address(GameRoute{c.addr, c.prefix}).text(), c.want) << int(c.prefix);
}

// The loop's cycle against a counting echo and a clock that moves one second a call.
struct FakeWorld {
  std::vector<Ipv4> asked;
  double clock = 1000;
  // The target is recorded before the reply is chosen, so calls count from 1: calls 1 and 2 answer
  // 1.0 and 2.0 ms, call 3 is lost. The callables point back into this object, which must outlive
  // them; a fresh io() each cycle continues the same count and clock.
  DirectPingIo io() {
    return {[this](Ipv4 to) -> std::optional<double> {
              asked.push_back(to);
              if (asked.size() % 3 == 0) return std::nullopt;
              return double(asked.size());
            },
            [this] { return clock += 1; }};
  }
};

// The clock steps before it returns, so cycle n is stamped 1000 + n, provided a cycle reads it
// once. After 250 cycles the ring holds cycles 51 to 250, hence 1051 at the front and 1250 at the
// back.
TEST(DirectPingRing, KeepsTheNewest200) {
  DirectPing ping;
  FakeWorld world;
  set_direct_ping(*ping.control, true, kMatch);
  for (int i = 0; i < 250; ++i) direct_ping_cycle(ping, world.io());
  auto samples = copy_direct_ping(*ping.samples);
  ASSERT_EQ(samples.size(), 200u);
  EXPECT_EQ(samples.front().time, 1051);
  EXPECT_EQ(samples.back().time, 1250);
  EXPECT_EQ(samples.back().rtt_ms, 250.0);
  // Index 198 is cycle 249, a multiple of three and therefore lost; cycle 250 is not, so the last
  // sample carries 250.0.
  EXPECT_FALSE(samples[198].rtt_ms) << "a lost echo is a sample without a round-trip time";
  for (std::size_t i = 1; i < samples.size(); ++i) ASSERT_LT(samples[i - 1].time, samples[i].time);
  EXPECT_EQ(world.asked.size(), 250u);
}

TEST(DirectPingRing, DisabledSendsNothingAndKeepsTheOldSamples) {
  DirectPing ping;
  FakeWorld world;
  for (int i = 0; i < 5; ++i) direct_ping_cycle(ping, world.io());
  EXPECT_TRUE(world.asked.empty()) << "disabled at start";
  set_direct_ping(*ping.control, true, kMatch);
  for (int i = 0; i < 4; ++i) direct_ping_cycle(ping, world.io());
  const auto before = copy_direct_ping(*ping.samples);
  set_direct_ping(*ping.control, false, Ipv4{});
  // Neither the echo count nor the ring may move during these ten cycles; both stay at the four
  // from the enabled stretch.
  for (int i = 0; i < 10; ++i) direct_ping_cycle(ping, world.io());
  EXPECT_EQ(world.asked.size(), 4u);
  EXPECT_EQ(copy_direct_ping(*ping.samples).size(), 4u);
  set_direct_ping(*ping.control, true, kTop);
  direct_ping_cycle(ping, world.io());
  const auto after = copy_direct_ping(*ping.samples);
  ASSERT_EQ(after.size(), 5u);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].time, before[i].time);
  EXPECT_EQ(world.asked.back(), kTop) << "the new target is read on the next cycle";
}

// Reads both fields under one lock, so the pair belongs to a single write, and returns copies that
// stay valid after the lock is released.
std::pair<bool, Ipv4> control_of(App& app) {
  std::lock_guard lock(app.direct_ping.control->lock);
  return {app.direct_ping.control->enabled, app.direct_ping.control->target};
}

TEST(DirectPingFrame, EveryFrameWritesThePair) {
  const auto home = use_private_home("trelvo-ui-direct");
  FakeWindow window;
  App app;
  auto [tx, rx] = make_channel<UiMsg>();
  app.jobs_tx = std::move(tx);
  app.jobs_rx = std::move(rx);
  // Reports success without running the job, so background work asked for by a frame never starts
  // and the test stays on one thread.
  app.spawn = [](std::function<void()>) { return true; };
  app.window = &window;
  app.settings = default_settings();
  app.session = Auth{"a", "r", 4102444800, "ana@example.com"};
  app.network = Network{};
  app.catalog.games = {game("cs2", {{"eu-west", {"45.1.2.0/24"}}})};
  app.game = "cs2";
  app.region = "eu-west";

  app_logic(app);
  EXPECT_EQ(control_of(app), std::pair(true, *ip("45.1.2.1")));
  // The route is still in the catalog, so the change of target shows that discovered servers win
  // over it within one frame.
  app.discovery.top_servers = {kTop};
  app_logic(app);
  EXPECT_EQ(control_of(app), std::pair(true, kTop));
  app.connect_pending = true;
  app_logic(app);
  EXPECT_EQ(control_of(app), std::pair(false, Ipv4{}));
  // Cleared before the session is dropped, so the missing session alone accounts for the next
  // disabled result.
  app.connect_pending = false;
  app.session.reset();
  app_logic(app);
  EXPECT_EQ(control_of(app), std::pair(false, Ipv4{}));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace trelvo
