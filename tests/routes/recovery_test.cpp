/*
 * Checks what recover_leftover_routes does with the journal of a session that ended without
 * cleaning up. The tests save a journal, give the fake system its adapters, rights and live
 * processes, then compare the message, the calls in ops and whether the journal file is still
 * there. A tunnel in use is left alone, and a leftover device without the needed rights gives a
 * request to repair and keeps the journal. Otherwise the journal goes, and with the rights the
 * leftovers it can claim go too.
 */
#include <gtest/gtest.h>

#include "routes/recovery.h"
#include "routes/route_fakes.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

using testing::FakeRouteSystem;
using testing::test_home;

constexpr const char* kGone = "Cleaned up after an unexpected exit: the old tunnel and its routes are already gone.";
constexpr const char* kRepair = "Routes from an unexpected exit are still installed. Click Repair (needs administrator).";

struct Case {
  const char* name;
  std::vector<AdapterInfo> adapters;
  bool elevated;
  std::string adapter_name;
  std::vector<std::string> routes;
  // Routes whose deletion the fake refuses, used for the partly failed recovery.
  std::set<std::string> refuse_delete;
  const char* message;
  // True only for the repair request: the journal is then still needed by a later run with the
  // rights.
  bool journal_stays;
  std::vector<std::string> ops;
};

// Number 12 is the one the journals below record. Both number and name have to match before routes
// or the adapter are touched.
const AdapterInfo kOurs{"TrelvoHQ", "tun", true, 12, {}};

TEST(Recovery, Cases) {
  test_home();
  const Case cases[] = {
      {"interface gone, not elevated", {{"eth0", "veth", true, 3, {}}}, false, "TrelvoHQ", {"1.2.3.0/24"}, {}, kGone,
       false, {}},
      {"still there, not elevated", {kOurs}, false, "TrelvoHQ", {"1.2.3.0/24"}, {}, kRepair, true, {}},
      {"three routes already gone",
       {kOurs},
       true,
       "TrelvoHQ",
       {"1.2.3.0/24", "5.6.7.0/24", "203.0.113.0/24"},
       {},
       "Recovered after an unexpected exit: 3 leftover route(s) removed.",
       false,
       {"delete 1.2.3.0/24", "delete 5.6.7.0/24", "delete 203.0.113.0/24", "remove adapter", "remove rules"}},
      {"one of two fails",
       {kOurs},
       true,
       "TrelvoHQ",
       {"1.2.3.0/24", "5.6.7.0/24"},
       {"5.6.7.0/24"},
       "Recovered after an unexpected exit, but 1 route(s) could not be removed.",
       false,
       {"delete 1.2.3.0/24", "delete 5.6.7.0/24", "remove adapter", "remove rules"}},
      {"no routes", {kOurs}, true, "TrelvoHQ", {}, {},
       "Recovered after an unexpected exit: 0 leftover route(s) removed.", false, {"remove adapter", "remove rules"}},
      {"unparsable and reserved texts are counted, not deleted",
       {kOurs},
       true,
       "TrelvoHQ",
       {"junk", "0.0.0.0/0", "9.9.9.0/24"},
       {},
       "Recovered after an unexpected exit: 3 leftover route(s) removed.",
       false,
       {"delete 9.9.9.0/24", "remove adapter", "remove rules"}},
      // The interface number now belongs to someone else: nothing of theirs is touched.
      {"number reused by another interface", {{"eth1", "veth", true, 12, {}}}, true, "TrelvoHQ", {"1.2.3.0/24"}, {},
       kGone, false, {"remove rules"}},
      {"journal names another interface", {{"wg0", "wireguard", true, 12, {}}}, true, "wg0", {"1.2.3.0/24"}, {}, kGone,
       false, {"remove rules"}},
      {"journal names another name on our device", {kOurs}, true, "eth0", {"1.2.3.0/24"}, {}, kGone, false,
       {"remove rules"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteSystem sys;
    sys.adapters = c.adapters;
    sys.elevated = c.elevated;
    sys.refuse_delete = c.refuse_delete;
    ASSERT_TRUE(save_route_journal(RouteJournal{1, c.adapter_name, 12, c.routes, "2026-01-01 00:00:00Z"}));
    // The fallback text turns a missing message into an ordinary mismatch.
    EXPECT_EQ(recover_leftover_routes(sys).value_or("(none)"), c.message);
    EXPECT_EQ(std::filesystem::exists(route_journal_path()), c.journal_stays);
    EXPECT_EQ(sys.ops, c.ops);
    // The repair case leaves its journal behind, which must not reach the next case.
    remove_route_journal();
  }
}

// A journal whose tunnel is gone while another session's runs: that session's rule and
// translation stay, and only the journal goes.
TEST(Recovery, AnotherSessionsTunnelKeepsItsRuleAndTranslation) {
  test_home();
  FakeRouteSystem sys;
  // No adapter is listed, so the journal's own tunnel counts as gone, but process 4343 holds a
  // running one.
  sys.holder = 4343;
  RouteJournal j{1, "TrelvoHQ", 12, {"1.2.3.0/24"}, "x"};
  j.route_table = own_route_table;
  j.rule_priority = own_rule_priority;
  j.nat_table = "trelvo";
  j.nat_address = "10.66.0.2";
  ASSERT_TRUE(save_route_journal(j));
  // An empty optional does not equal a text, so this also requires that there is a message.
  EXPECT_EQ(recover_leftover_routes(sys), kGone);
  EXPECT_TRUE(sys.ops.empty());
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
}

// A device that still has its process is a running tunnel, elevated or not: nothing is
// deleted, and the journal stays with its owner.
TEST(Recovery, LiveTunnelIsLeftAlone) {
  test_home();
  for (bool elevated : {true, false}) {
    // A live tunnel can be noticed in two ways: the journal's process 4242 still runs, or another
    // process, 4343, holds the device. Each is tried with and without the rights.
    for (bool by_journal_pid : {true, false}) {
      SCOPED_TRACE(fmt::format("elevated {}, by journal pid {}", elevated, by_journal_pid));
      FakeRouteSystem sys;
      sys.adapters = {kOurs};
      sys.elevated = elevated;
      if (by_journal_pid) sys.live_pids = {4242};
      else sys.holder = 4343;
      ASSERT_TRUE(save_route_journal(RouteJournal{4242, "TrelvoHQ", 12, {"1.2.3.0/24"}, "x"}));
      // The message names the process that was found, which need not be the one in the journal.
      EXPECT_EQ(recover_leftover_routes(sys),
                fmt::format("A Trelvo tunnel is in use (process {}); its adapter and routes were left as they are.",
                            by_journal_pid ? 4242 : 4343));
      EXPECT_TRUE(sys.ops.empty());
      EXPECT_TRUE(std::filesystem::exists(route_journal_path()));
      remove_route_journal();
    }
  }
}

// Whatever table a journal names, only our own is removed, and only with the rights to.
TEST(Recovery, TheJournalsTranslationGoesWithTheRoutes) {
  test_home();
  struct NatCase {
    const char* name;
    std::vector<AdapterInfo> adapters;
    bool elevated;
    const char* table;
    const char* address;
    const char* message;
    std::vector<std::string> ops;
  };
  // The order is fixed: routes, adapter, rules, then the translation. A journal that names the
  // table "filter" gets no translation call, while one without an address still does, with none as
  // the address. Without the rights nothing is called, yet the journal goes because the interface
  // is gone.
  const NatCase cases[] = {
      {"interface gone", {}, true, "trelvo", "10.66.0.2", kGone, {"remove rules", "recover translation to 10.66.0.2"}},
      {"interface gone, not elevated", {}, false, "trelvo", "10.66.0.2", kGone, {}},
      {"still there",
       {kOurs},
       true,
       "trelvo",
       "10.66.0.2",
       "Recovered after an unexpected exit: 1 leftover route(s) removed.",
       {"delete 1.2.3.0/24", "remove adapter", "remove rules", "recover translation to 10.66.0.2"}},
      {"another table named", {}, true, "filter", "10.66.0.2", kGone, {"remove rules"}},
      {"no address", {}, true, "trelvo", "", kGone, {"remove rules", "recover translation to none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteSystem sys;
    sys.adapters = c.adapters;
    sys.elevated = c.elevated;
    RouteJournal j{1, "TrelvoHQ", 12, {"1.2.3.0/24"}, "x"};
    j.nat_table = c.table;
    // An empty text in the table stands for a journal that has no address field, not for one with
    // an empty address.
    if (*c.address) j.nat_address = c.address;
    ASSERT_TRUE(save_route_journal(j));
    EXPECT_EQ(recover_leftover_routes(sys).value_or("(none)"), c.message);
    EXPECT_EQ(sys.ops, c.ops);
    EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  }
}

// The rule outlives the tunnel's device: recovery removes our stale rules whatever the
// journal names, and with no journal at all, since a killed session's journal is in its
// own user's home.
TEST(Recovery, TheJournalsRuleGoesWithTheRoutes) {
  test_home();
  struct RuleCase {
    const char* name;
    std::vector<AdapterInfo> adapters;
    bool elevated;
    // Both are optional because a journal can lack them, as the last row does.
    std::optional<std::uint32_t> table, priority;
    std::vector<std::string> ops;
  };
  // Table 254 or priority 100 in the journal changes nothing: the call for removing rules is the
  // same one and carries neither number. Deciding by the journal's values would leave our own rule
  // behind in the last three rows.
  const RuleCase cases[] = {
      {"interface gone", {}, true, own_route_table, own_rule_priority, {"remove rules"}},
      {"interface gone, not elevated", {}, false, own_route_table, own_rule_priority, {}},
      {"still there", {kOurs}, true, own_route_table, own_rule_priority,
       {"delete 1.2.3.0/24", "remove adapter", "remove rules"}},
      {"the main table named", {}, true, 254, own_rule_priority, {"remove rules"}},
      {"another priority named", {}, true, own_route_table, 100, {"remove rules"}},
      {"an older journal", {}, true, std::nullopt, std::nullopt, {"remove rules"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteSystem sys;
    sys.adapters = c.adapters;
    sys.elevated = c.elevated;
    RouteJournal j{1, "TrelvoHQ", 12, {"1.2.3.0/24"}, "x"};
    j.route_table = c.table;
    j.rule_priority = c.priority;
    ASSERT_TRUE(save_route_journal(j));
    (void)recover_leftover_routes(sys);
    EXPECT_EQ(sys.ops, c.ops);
    EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  }
}

// No message without a journal, but the rule of a killed session goes all the same: its
// journal is in its own user's home.
TEST(Recovery, NoJournalNoMessageButStaleRulesGo) {
  test_home();
  remove_route_journal();
  // Without the rights the rules stay as well, so neither a message nor a call results.
  for (const bool elevated : {true, false}) {
    FakeRouteSystem sys;
    sys.elevated = elevated;
    EXPECT_FALSE(recover_leftover_routes(sys));
    EXPECT_EQ(sys.ops, elevated ? std::vector<std::string>{"remove rules"} : std::vector<std::string>{});
  }
}

TEST(Recovery, RepairMessageUntilElevated) {
  test_home();
  FakeRouteSystem sys;
  sys.adapters = {kOurs};
  sys.elevated = false;
  ASSERT_TRUE(save_route_journal(RouteJournal{1, "TrelvoHQ", 12, {"1.2.3.0/24"}, "x"}));
  EXPECT_EQ(recover_leftover_routes(sys), kRepair);
  // The second call shows that asking for repair uses nothing up: the journal is still there and
  // gives the same answer.
  EXPECT_EQ(recover_leftover_routes(sys), kRepair);
  sys.elevated = true;
  EXPECT_EQ(recover_leftover_routes(sys), "Recovered after an unexpected exit: 1 leftover route(s) removed.");
  // The recovery above removed the journal, so one more call has nothing to report.
  EXPECT_FALSE(recover_leftover_routes(sys));
}

}  // namespace
}  // namespace trelvo
