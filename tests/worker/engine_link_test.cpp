// The engine link's routing without a network: what queues, what starts a launch, what a
// failed launch leaves. The "helper" is a program that ends at once, so every launch fails.
#include <gtest/gtest.h>

#include "worker/engine_link.h"
#include "worker/worker_support.h"

namespace trelvo::testing {
namespace {

// The same program stands for both the helper and the executable. The connect time-out of 5 s lies
// well below the 30 s of poll_until_error(), so even a launch that had to time out would be
// reported in time.
std::unique_ptr<EngineLink> failing_link(const char* program) {
  EngineLinkOptions o;
  o.elevated = false;
  o.launch.helper = program;
  o.launch.exe = program;
  o.launch.connect_timeout = 5s;
  return new_engine_link(false, std::move(o));
}

Cmd::Connect connect_cmd() { return Cmd::Connect{"Game", "Region", {}, {}, StabilityLimits{}}; }

bool poll_until_error(EngineLink& link) {
  return test::wait_until([&] {
    poll_worker_launch(link, false);
    return link.last_error.has_value();
  }, 30s);
}

TEST(EngineLink, QueuesOneLaunchAndDropsTheQueueWhenItFails) {
  auto link = failing_link("/bin/false");
  set_discovery_pids(*link, {1, 2});
  EXPECT_FALSE(link->launch) << "pids without a helper started a launch";
  EXPECT_EQ(current_discovery_snap(*link).error, std::string(kNeedsAdminDiscovery));
  send_engine_command(*link, Cmd::TestRoutes{});
  EXPECT_FALSE(link->launch) << "a route test started a launch";

  send_engine_command(*link, connect_cmd());
  send_engine_command(*link, connect_cmd());
  EXPECT_TRUE(link->launch);
  // Equal commands are not merged: two Connects make two entries, but share one launch.
  EXPECT_EQ(link->queue.size(), 2u);
  // Asserted, not just expected, because the next line dereferences last_error.
  ASSERT_TRUE(poll_until_error(*link));
  EXPECT_EQ(link->last_error->rfind("could not reach the network helper: ", 0), 0u) << *link->last_error;
  EXPECT_TRUE(link->queue.empty());
  EXPECT_FALSE(link->launch);
  EXPECT_EQ(current_engine_state(*link).status, EngineStatus::off());

  // The next Connect clears the notice and launches again.
  send_engine_command(*link, Cmd::AddRoutes{});
  // Checked before any poll, so it is the sending of the command that clears the notice and starts
  // the launch. AddRoutes does this with no Connect before it.
  EXPECT_FALSE(link->last_error);
  EXPECT_TRUE(link->launch);
  ASSERT_TRUE(poll_until_error(*link));
  shutdown_engine_link(*link);
  wait_engine_link_shutdown(*link, 10s);
  EXPECT_TRUE(link->engine_done);
}

TEST(EngineLink, DisconnectDuringALaunchDropsTheQueuedConnect) {
  auto link = failing_link("/bin/false");
  send_engine_command(*link, connect_cmd());
  send_engine_command(*link, Cmd::AddRoutes{});
  ASSERT_EQ(link->queue.size(), 2u);
  send_engine_command(*link, Cmd::Disconnect{});
  // The AddRoutes sent after the Connect goes, too, not just the Connect.
  EXPECT_TRUE(link->queue.empty());
  EXPECT_TRUE(link->launch) << "the launch itself goes on";
  ASSERT_TRUE(poll_until_error(*link));
  shutdown_engine_link(*link);
  wait_engine_link_shutdown(*link, 10s);
}

TEST(EngineLink, FreshNamesAndTokens) {
  const std::string a = new_pipe_name(), b = new_pipe_name();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("TrelvoHQ-" + std::to_string(::getpid()) + "-", 0), 0u);
  // The prefix is followed by exactly 12 characters: for process 4321, "TrelvoHQ-4321-" has 14,
  // which makes 26 in all.
  EXPECT_EQ(a.size(), std::string("TrelvoHQ-" + std::to_string(::getpid()) + "-").size() + 12);
  const std::string t = new_token();
  EXPECT_EQ(t.size(), 64u);
  // Only lower-case hex digits are allowed, so the 64 characters can stand for 32 bytes.
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, new_token());
}

}  // namespace
}  // namespace trelvo::testing
