// The engine thread and its command loop, with the route test, against a world in memory.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/fake_engine.h"

namespace trelvo {
namespace {

using namespace testing;

// Each test gets a fresh world, shared with the engine through the options, so it can change how
// relays behave while the engine runs.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_home();
    world = std::make_shared<FakeWorld>();
  }
  EngineHandle start() { return start_engine(EngineOptions{world, SessionTiming{1ms, 900ms}}); }
  // Waits for the engine's closing message and returns false if none arrives within 5 s.
  static bool ended(EngineHandle& h) {
    EngineDone d;
    return h.done_rx.recv_timeout(5s, d) == RecvStatus::Ok;
  }
  // The state once it holds `events` events and no test runs.
  static EngineState settled(EngineHandle& h, std::size_t events) {
    for (int i = 0; i < 500; ++i) {
      auto s = h.state->copy();
      if (!s.testing && s.events.size() >= events) return s;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the engine did not get there";
    return h.state->copy();
  }
  std::shared_ptr<FakeWorld> world;
};

TEST_F(EngineTest, IdleIgnoresDisconnectAndAddRoutesThenQuits) {
  auto h = start();
  h.cmd_tx.send(Cmd::Disconnect{});
  h.cmd_tx.send(Cmd::AddRoutes{routes_of({"5.6.7.0/24"})});
  h.cmd_tx.send(Cmd::Quit{});
  ASSERT_TRUE(ended(h));
  const auto s = h.state->copy();
  // Commands are read in order, so both were handled before the quit. Equality with a fresh state
  // shows that neither logged an event nor changed a field.
  EXPECT_EQ(s, EngineState{});
  EXPECT_EQ(s.message, "Ready");
}

TEST_F(EngineTest, EndsWhenEverySenderIsGone) {
  auto h = start();
  // Overwriting the handle's sender destroys the last one, which closes the channel the engine
  // reads from.
  h.cmd_tx = Sender<Cmd>();
  EXPECT_TRUE(ended(h));
}

TEST_F(EngineTest, RouteTestFillsResultsAndNamesTheBest) {
  auto h = start();
  const auto no_key = without_private_key(fake_profile("D", "10.77.4.2"));
  // B wins with its handshake of 18.2, since A scores 35 + 1 = 36 and C, D and E end with errors.
  world->relay("10.77.2.2").icmp = ProbeStats{12, 0, 0, 0, 0, 100};  // ignores ping: scored by its handshake
  world->relay("10.77.2.2").probe_ms = 18.2;
  world->relay("10.77.3.2").resolves = false;
  // Without a probe time the handshake fails while the echoes are still answered, so E ends up
  // with both stats and an error.
  world->relay("10.77.5.2").probe_ms.reset();
  h.cmd_tx.send(Cmd::TestRoutes{{fake_profile("A", "10.77.1.2"), fake_profile("B", "10.77.2.2"),
                                 fake_profile("C", "10.77.3.2"), no_key, fake_profile("E", "10.77.5.2")}});
  auto s = settled(h, 2);
  ASSERT_EQ(s.tests.size(), 5u);
  EXPECT_EQ(s.tests[0].endpoint, "10.77.1.2:51820");
  EXPECT_EQ(s.tests[0].handshake_ms, 12.0);
  EXPECT_EQ(s.tests[0].stats, (ProbeStats{12, 12, 30.0, 35.0, 1.0, 0.0}));
  EXPECT_EQ(s.tests[2].error, "cannot resolve 10.77.3.2:51820: Name or service not known");
  // The endpoint is filled in after resolving, so it stays empty for C.
  EXPECT_EQ(s.tests[2].endpoint, "");
  EXPECT_FALSE(s.tests[2].stats);
  EXPECT_EQ(s.tests[3].error, "missing [Interface] PrivateKey");
  EXPECT_EQ(s.tests[4].error, "no WireGuard handshake reply (wrong keys, wrong port, or UDP blocked by a firewall)");
  EXPECT_TRUE(s.tests[4].stats);
  EXPECT_EQ(s.tests[4].region, "eu-west");
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].substr(9), "Testing 5 relay(s)...");
  EXPECT_EQ(s.events[1].substr(9), "Route test done. Best relay: B (handshake 18 ms (relay ignores ping))");
  EXPECT_FALSE(s.testing);

  // An empty test keeps the results; a tie names the relay tested first.
  h.cmd_tx.send(Cmd::TestRoutes{{}});
  // Each test logs a start and a result event, so the second one is complete at 4 and the third at
  // 6.
  s = settled(h, 4);
  EXPECT_EQ(s.tests.size(), 5u);
  EXPECT_EQ(s.message, "Route test done. No relay answered.");
  EXPECT_EQ(s.events[2].substr(9), "Testing 0 relay(s)...");
  h.cmd_tx.send(Cmd::TestRoutes{{fake_profile("F", "10.77.6.2"), fake_profile("A", "10.77.1.2")}});
  s = settled(h, 6);
  // F and A both score 36, so the list order decides.
  EXPECT_EQ(s.message, "Route test done. Best relay: F (30 ms (p95 35, jitter 1.0, loss 0%) \u00b7 handshake 12 ms)");
}

TEST_F(EngineTest, RouteTestWithoutIcmpKeepsTheOldResults) {
  auto h = start();
  h.cmd_tx.send(Cmd::TestRoutes{{fake_profile("A", "10.77.1.2")}});
  settled(h, 2);
  // Set once the first test has settled, because open_icmp reads this string without a lock.
  world->icmp_error = "IcmpCreateFile: Operation not permitted (system error 1)";
  h.cmd_tx.send(Cmd::TestRoutes{{fake_profile("B", "10.77.2.2"), fake_profile("C", "10.77.3.2")}});
  const auto s = settled(h, 4);
  EXPECT_EQ(s.message, "IcmpCreateFile: Operation not permitted (system error 1)");
  ASSERT_EQ(s.tests.size(), 1u);
  EXPECT_EQ(s.tests[0].label, "A");
  EXPECT_FALSE(s.testing);
}

TEST_F(EngineTest, ConnectThenQuitTurnsOffAndEnds) {
  auto h = start();
  h.cmd_tx.send(Cmd::Connect{"Game", "Europe", {fake_profile("A", "10.77.1.2")}, routes_of({"203.0.113.0/24"}),
                             default_limits()});
  // Returns once the session waits in its first tunnel ping, which it reaches after becoming
  // active.
  ASSERT_TRUE(world->settle());
  EXPECT_EQ(h.state->copy().status, EngineStatus::active());
  h.cmd_tx.send(Cmd::Quit{});
  {
    std::lock_guard lock(world->mu);
    // A fake ping blocks until it gets a credit. Without a supply of them the session would stay
    // in its ping and never read the quit.
    world->credits += 1000;
    world->cv.notify_all();
  }
  ASSERT_TRUE(ended(h));
  EXPECT_EQ(h.state->copy().message, "Trelvo OFF: all routes removed, normal connection.");
  // A tunnel counts as live until it is dropped, so 0 together with the empty route table shows
  // that the session cleaned up.
  EXPECT_EQ(world->live, 0);
  EXPECT_EQ(world->route_table.route_count(), 0u);
}

}  // namespace
}  // namespace trelvo
