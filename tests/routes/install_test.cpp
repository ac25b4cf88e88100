/*
 * Runs the installing, checking, undoing and removing of game routes against a fake system that
 * records its calls in ops, so the tests can compare the order of steps as well as the outcome. An
 * install writes the journal, sets the translation, adds the routes, asks which interface carries
 * a test address and then picks up old flows again. A failure on the way takes back what was done.
 * The journal is a real file, and LogCapture holds the messages the tests search. The last tests
 * cover the filters for commanded routes and for adapters.
 */
#include <gtest/gtest.h>

#include "routes/install.h"
#include "routes/route_fakes.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

using testing::FakeRouteSystem;
using testing::routes_of;
using testing::test_home;

constexpr std::uint64_t kTun = 7;
constexpr Ipv4 kAddress = Ipv4::of(10, 66, 0, 2);

class InstallRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    test_home();
    remove_route_journal();
    // Lines left by earlier tests are thrown away, because the tests below count matches exactly.
    testing::LogCapture::get().take();
  }
  void TearDown() override {
    std::error_code ec;
    // One test puts a directory where the journal belongs, so the cleanup has to be recursive. The
    // error code overload keeps a failed removal from throwing.
    std::filesystem::remove_all(route_journal_path(), ec);
  }
  FakeRouteSystem sys;
};

// The translation comes before the routes, so no packet of a socket opened before leaves
// untranslated once they are in; its flows are picked up again only after the check.
TEST_F(InstallRoutes, JournalTranslationRoutesCheckThenFlowsPickedUpAgain) {
  auto r = install_game_routes(sys, kTun, kAddress, routes_of({"203.0.113.0/24", "198.51.100.0/24"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(sys.ops, (std::vector<std::string>{"translate to 10.66.0.2", "add 203.0.113.0/24", "add 198.51.100.0/24",
                                               "retrack 203.0.113.0/24 198.51.100.0/24 from other than 10.66.0.2"}));
  EXPECT_LT(*r, 1000u);
  EXPECT_EQ(sys.routes_on(kTun), (std::set<std::string>{"203.0.113.0/24", "198.51.100.0/24"}));
  // One entry for each add: the journal was already there both times, so a process killed between
  // the two leaves a record for recovery.
  EXPECT_EQ(sys.journal_at_add, (std::vector<bool>{true, true}));
  auto j = load_route_journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->adapter_luid, kTun);
  EXPECT_EQ(j->routes, (std::vector<std::string>{"203.0.113.0/24", "198.51.100.0/24"}));
  EXPECT_EQ(j->nat_table, "trelvo");
  EXPECT_EQ(j->nat_address, "10.66.0.2");
  // The address asked about is the first route's network plus one.
  EXPECT_EQ(testing::LogCapture::get().grep("route check: 203.0.113.1 -> tunnel adapter (ok)").size(), 1u);
}

TEST_F(InstallRoutes, KernelWithoutTranslationLogsOneLineAndGoesOn) {
  sys.refuse_translation = true;
  auto r = install_game_routes(sys, kTun, kAddress, routes_of({"203.0.113.0/24"}));
  ASSERT_TRUE(r) << r.error().message;
  // With no translation in place the pickup of old flows is left out too, and the install still
  // succeeds.
  EXPECT_EQ(sys.ops, (std::vector<std::string>{"translate to 10.66.0.2", "add 203.0.113.0/24"}));
  EXPECT_EQ(testing::LogCapture::get().grep("WARN Trelvo::engine: no address translation (Could not process rule: No "
                                            "such file or directory): sockets opened before Turn ON keep their own "
                                            "address, which the relay does not answer")
                .size(),
            1u);
}

TEST_F(InstallRoutes, EmptyListWritesJournalAndSkipsCheck) {
  // The outer optional is set and the inner one is empty, which stands for a system that finds no
  // interface at all. A check would fail on that answer, so success shows that none was made.
  sys.best_override = std::optional<std::uint64_t>{};
  auto r = install_game_routes(sys, kTun, kAddress, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(sys.ops, (std::vector<std::string>{"translate to 10.66.0.2", "retrack from other than 10.66.0.2"}));
  ASSERT_TRUE(load_route_journal());
  EXPECT_TRUE(load_route_journal()->routes.empty());
}

// The second of three routes is refused. The third is never tried, and the undo deletes just the
// one that went in, then the translation; the refused route gets no delete.
TEST_F(InstallRoutes, RefusedRouteUndoesEverything) {
  sys.refuse_add = {"5.6.7.0/24"};
  auto r = install_game_routes(sys, kTun, kAddress, routes_of({"203.0.113.0/24", "5.6.7.0/24", "9.9.9.0/24"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "adding route 5.6.7.0/24 failed (system error 17)");
  EXPECT_EQ(sys.route_count(), 0u);
  EXPECT_EQ(sys.ops, (std::vector<std::string>{"translate to 10.66.0.2", "add 203.0.113.0/24", "add 5.6.7.0/24",
                                               "delete 203.0.113.0/24", "untranslate 10.66.0.2"}));
  EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
}

TEST_F(InstallRoutes, CheckFailsWhenTheSystemRoutesElsewhere) {
  struct Case {
    std::optional<std::uint64_t> best;
    const char* shown;
  };
  // Interface 9 is not the tunnel's 7, and the empty value means no interface was found. Both
  // cases use the same fake, so the second also needs the first one's undo to be complete.
  for (const Case& c : {Case{9, "Some(9)"}, Case{std::nullopt, "None"}}) {
    sys.best_override = c.best;
    auto r = install_game_routes(sys, kTun, kAddress, routes_of({"1.2.3.0/24"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("The system still sends 1.2.3.1 elsewhere (interface {}); another VPN or "
                                             "a more specific route is overriding Trelvo",
                                             c.shown));
    EXPECT_EQ(sys.route_count(), 0u);
    EXPECT_FALSE(sys.translated);
    EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  }
}

// The check asks about an address the tunnel carries: none that a more specific route of
// the main table keeps, and when a route has none left, the next route's.
TEST_F(InstallRoutes, CheckAsksAboutAnAddressNoMainRouteKeeps) {
  const auto net = [](const std::string& text) {
    const auto slash = text.find('/');
    return Ipv4Net{*Ipv4::parse(text.substr(0, slash)), std::uint8_t(std::stoi(text.substr(slash + 1)))};
  };
  struct Case {
    const char* name;
    std::vector<GameRoute> routes;
    // Maps a route's text to the ranges inside it that the main table keeps for itself.
    std::map<std::string, std::vector<Ipv4Net>> kept;
    const char* asked;  // "" when no address is left to ask about
  };
  const Case cases[] = {
      {"a LAN at the start", routes_of({"192.0.0.0/8"}), {{"192.0.0.0/8", {net("192.0.0.0/24")}}}, "192.0.1.0"},
      {"two in a row", routes_of({"192.0.0.0/8"}), {{"192.0.0.0/8", {net("192.0.1.0/24"), net("192.0.0.0/24")}}}, "192.0.2.0"},
      {"the first route all kept",
       routes_of({"198.51.100.0/24", "203.0.113.0/24"}),
       {{"198.51.100.0/24", {net("198.51.100.0/25"), net("198.51.100.128/25")}}},
       "203.0.113.1"},
      {"every route all kept", routes_of({"198.51.100.0/24"}), {{"198.51.100.0/24", {net("198.51.100.0/24")}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake for each case keeps one case's routes and kept ranges out of the next.
    FakeRouteSystem fake;
    fake.kept = c.kept;
    (void)testing::LogCapture::get().take();
    auto r = install_game_routes(fake, kTun, kAddress, c.routes);
    ASSERT_TRUE(r) << r.error().message;
    const auto checks = testing::LogCapture::get().grep("route check: ");
    if (*c.asked) {
      EXPECT_EQ(checks, std::vector<std::string>{fmt::format("INFO Trelvo::engine: route check: {} -> tunnel adapter (ok)",
                                                             c.asked)});
    } else {
      // With no address left to ask about, the check is left out and the install counts as
      // successful.
      EXPECT_TRUE(checks.empty());
    }
    remove_game_routes(fake, kTun, kAddress, c.routes);
  }
}

TEST_F(InstallRoutes, UnwritableJournalTouchesNoRoute) {
  // A directory that is not empty cannot be replaced by a file, even by root, whom permission bits
  // would not stop.
  std::filesystem::create_directories(route_journal_path() / "blocker");
  auto r = install_game_routes(sys, kTun, kAddress, routes_of({"1.2.3.0/24"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("could not write the route journal: ")) << r.error().message;
  // The journal comes before the first call to the system, so when it cannot be written there is
  // nothing to undo.
  EXPECT_TRUE(sys.ops.empty());
}

TEST(RouteTestAddress, NetworkPlusOneUpToSlash30) {
  struct Case {
    const char* route;
    const char* address;
  };
  for (const Case& c : {Case{"1.2.3.0/24", "1.2.3.1"}, Case{"1.2.3.4/30", "1.2.3.5"}, Case{"1.2.3.4/31", "1.2.3.4"},
                        Case{"1.2.3.4/32", "1.2.3.4"}, Case{"8.0.0.0/8", "8.0.0.1"}})
    EXPECT_EQ(ipv4_text(ipv4_from_u32(route_test_address(testing::route(c.route)))), c.address) << c.route;
}

TEST(RemoveRoutes, WarnsGoesOnAndRemovesTheTranslationLast) {
  test_home();
  testing::LogCapture::get().take();
  FakeRouteSystem sys;
  sys.refuse_delete = {"1.2.3.0/24"};
  remove_game_routes(sys, kTun, kAddress, routes_of({"1.2.3.0/24", "5.6.7.0/24"}));
  // The failed delete neither stops the second nor keeps the translation in place. The translation
  // goes last, the reverse of the install, where it is set first.
  EXPECT_EQ(sys.ops, (std::vector<std::string>{"delete 1.2.3.0/24", "delete 5.6.7.0/24", "untranslate 10.66.0.2"}));
  EXPECT_EQ(testing::LogCapture::get().grep("WARN Trelvo::engine: removing route 1.2.3.0/24 failed (system error 1)").size(),
            1u);
}

TEST(AdmissibleRoutes, CommandRoutesMeetTheTextRules) {
  std::vector<GameRoute> sent = {{{0, 0, 0, 0}, 0},     {{10, 1, 0, 0}, 16},  {{1, 2, 3, 4}, 24},
                                 {{192, 168, 1, 0}, 24}, {{8, 0, 0, 0}, 7},   {{203, 0, 113, 9}, 32},
                                 {{224, 0, 0, 1}, 32},   {{127, 0, 0, 0}, 8}, {{5, 6, 7, 8}, 33}};
  std::vector<std::string> kept;
  for (const auto& r : admissible_routes(sent)) kept.push_back(r.text());
  EXPECT_EQ(kept, (std::vector<std::string>{"1.2.3.0/24", "203.0.113.9/32"}));
}

TEST(OtherVpnAdapters, KeywordsOnUpForeignAdapters) {
  struct Case {
    AdapterInfo a;
    const char* want;  // empty: not reported
  };
  // An adapter must be up and must not be our own to be reported. The name alone can be enough, as
  // MULLVAD has an empty description. The reported text is the name with the description in
  // brackets.
  const Case cases[] = {
      {{"TrelvoHQ", "Wintun Userspace Tunnel", true, 1, {}}, ""},
      {{"wg0", "wireguard", true, 2, {}}, "wg0 (wireguard)"},
      {{"Ethernet 3", "TAP-Windows Adapter V9", true, 3, {}}, "Ethernet 3 (TAP-Windows Adapter V9)"},
      {{"tailscale0", "tun", false, 4, {}}, ""},
      {{"tailscale0", "tun", true, 4, {}}, "tailscale0 (tun)"},
      {{"eth0", "veth", true, 5, {}}, ""},
      {{"MULLVAD", "", true, 6, {}}, "MULLVAD ()"},
      {{"tun0", "tun", true, 7, {}, true}, "tun0 (tun)"},
      {{"tap1", "tun", false, 8, {}, true}, ""},
      {{"TrelvoHQ", "tun", true, 1, {}, true}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_other_vpn_adapter(c.a).value_or(""), c.want) << c.a.name;
  // TrelvoHQ2 counts as our own beside TrelvoHQ, so an exact comparison of names would not do; wg0
  // is left out.
  auto own = filter_own_adapters({cases[0].a, cases[1].a, {"TrelvoHQ2", "tun", true, 9, {}}});
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[1].luid, 9u);
}

}  // namespace
}  // namespace trelvo
