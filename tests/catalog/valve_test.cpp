/*
 * Tests the way a relay server list becomes route texts per region. One test puts coordinates
 * through the region rule, the next puts reply texts through the parser, and the last serves the
 * same good reply from a local HTTPS server and expects the same routes through a channel. The
 * good reply and its expected routes are shared constants, so changing one affects both the
 * parsing and the fetching test.
 */
#include "catalog/valve.h"

#include <gtest/gtest.h>

#include <variant>

#include "support/https_fixture.h"

namespace trelvo {
namespace {

using testing::HttpsServer;

TEST(ValveImport, RegionForGeo) {
  // x is the longitude and y the latitude, as in a reply's geo array. Several rows straddle a
  // limit: at x = 7.99, y = 35 gives asia but y = 35.01 gives eu-west, so that limit is exclusive.
  // A point such as 0, 0 that fits no narrower region comes out as asia.
  struct {
    double x, y;
    const char* region;
  } cases[] = {
      {151.2, -33.9, "oce"},  {103.8, 1.4, "asia"},      {-46.6, -23.5, "sa"},     {-118.4, 33.9, "na-west"},
      {-100, 40, "na-east"},  {28.0, -26.2, "af"},       {55.3, 25.3, "me"},       {30, 40.5, "me"},
      {62, 20, "asia"},       {-0.45, 51.5, "eu-west"},  {8, 50, "eu-central"},    {8.7, 50.1, "eu-central"},
      {50, 45, "asia"},       {3.4, 6.5, "asia"},        {-30, 10, "asia"},        {100, -20, "asia"},
      {100.1, -10, "asia"},   {-30.1, 12, "na-east"},    {-100.1, 12, "na-west"},  {29.99, 40, "eu-central"},
      {61.99, 40.6, "asia"},  {7.99, 35, "asia"},        {7.99, 35.01, "eu-west"}, {44.99, 35.01, "me"},    {44.99, 40.51, "eu-central"},
      {45, 50, "asia"},       {59.99, -0.01, "af"},      {0, 0, "asia"},
  };
  for (const auto& c : cases) EXPECT_EQ(region_for_geo(c.x, c.y), c.region) << c.x << ", " << c.y;
}

const nlohmann::json kGoodReply = nlohmann::json::parse(R"({
  "revision": 17,
  "certs": ["ignored"],
  "pops": {
    "fra": {"desc": "Frankfurt", "geo": [8.7, 50.1], "relays": [
      {"ipv4": "155.133.226.1", "port_range": [27015, 27060]}, {"ipv4": "155.133.226.1"},
      {"ipv4": "10.1.2.3"}, {"ipv4": "9.9.9.9"}]},
    "vie": {"geo": [16, 48, 123], "relays": [{"ipv4": "100.1.1.1"}, {"ipv4": "9.9.9.9"}]},
    "ams": {"geo": [4.9, 52.4], "relays": [{"ipv4": "155.133.246.2"}]},
    "one": {"geo": [1], "relays": [{"ipv4": "1.1.1.1"}]},
    "txt": {"geo": ["8", 50], "relays": [{"ipv4": "1.1.1.2"}]},
    "nog": {"relays": [{"ipv4": "1.1.1.3"}]},
    "nor": {"geo": [8, 50], "relays": {"ipv4": "1.1.1.4"}},
    "sgp": {"geo": [103.8, 1.4], "relays": [{"ipv4": "192.168.0.1"}, {"ipv4": "nope"}, {"ipv4": 5}, "1.1.1.5",
                                            {"ipv4": "01.2.3.4"}, {"ipv4": " 1.2.3.4"}, {"ipv6": "::1"}]},
    "syd": {"geo": [151, -33], "relays": [{"ipv4": "103.10.125.1"}]},
    "odd": 5
  }
})");

const RegionRouteTexts kGoodRoutes = {
    {"eu-central", {"9.9.9.9/32", "100.1.1.1/32", "155.133.226.1/32"}},
    {"eu-west", {"155.133.246.2/32"}},
    {"oce", {"103.10.125.1/32"}},
};

TEST(ValveImport, ReadsTheReply) {
  auto got = valve_routes_from_reply(kGoodReply.dump());
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, kGoodRoutes);

  struct {
    const char* body;
    const char* error;  // the whole text, or its beginning when it ends with "*"
  } cases[] = {
      {"null", "the response has no server list"},
      {"[1, 2]", "the response has no server list"},
      {R"({"revision": 1})", "the response has no server list"},
      {R"({"pops": []})", "the response has no server list"},
      {R"({"pops": {}})", "Valve's list had no usable addresses"},
      {R"({"pops": {"a": {"geo": [1, 2], "relays": [{"ipv4": "10.1.2.3"}, {"ipv4": "192.168.0.1"}, {"ipv4": "x"}]}}})",
       "Valve's list had no usable addresses"},
      {"<html>busy</html>", "Valve server list: *"},
      {"", "Valve server list: *"},
  };
  for (const auto& c : cases) {
    auto r = valve_routes_from_reply(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    std::string want = c.error;
    // The parser's own wording follows the prefix, so only the start is compared: the star is cut
    // off, and rfind(prefix, 0) can match at position 0 alone.
    if (want.back() == '*') {
      EXPECT_EQ(r.error().message.rfind(want.substr(0, want.size() - 1), 0), 0u) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, want) << c.body;
    }
  }
}

using TestMsg = std::variant<std::monostate, ValveRelays>;

TEST(ValveImport, FetchesOverHttpsAndPostsOneMessage) {
  auto path = [](int appid) { return "/ISteamApps/GetSDRConfig/v1/?appid=" + std::to_string(appid); };
  // The keys include the query string, so each appid selects its own reply. Appid 5 carries a good
  // body to show that the status decides first, and 404 is left out on purpose to get the server's
  // own not-found status.
  HttpsServer server(nlohmann::json{
      {path(730), {{"status", 200}, {"body", kGoodReply.dump()}}},
      {path(1), {{"status", 200}, {"body", nullptr}}},
      {path(2), {{"status", 200}, {"body", nlohmann::json::array({1, 2})}}},
      {path(3), {{"status", 200}, {"body", R"({"success": true})"}}},
      {path(4), {{"status", 200}, {"body", "not json"}}},
      {path(5), {{"status", 503}, {"body", kGoodReply.dump()}}},
  });
  ASSERT_TRUE(server.ready());
  const ValveSource source{server.base(), server.ca_file()};

  auto [tx, rx] = make_channel<TestMsg>();
  std::thread job([tx = tx, source] { fetch_valve_relay_list(tx, "cs2", 730, source); });
  job.join();
  TestMsg msg;
  // A zero timeout is enough: the job has been joined, so its message must already be queued.
  ASSERT_EQ(rx.recv_timeout(std::chrono::milliseconds(0), msg), RecvStatus::Ok);
  const auto& relays = std::get<ValveRelays>(msg);
  EXPECT_EQ(relays.game, "cs2");
  ASSERT_TRUE(relays.result.ok()) << relays.result.error().message;
  EXPECT_EQ(*relays.result, kGoodRoutes);
  EXPECT_FALSE(rx.try_recv());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], path(730));
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "TrelvoHQ");

  struct {
    int appid;
    const char* error;
  } cases[] = {
      {1, "the response has no server list"},
      {2, "the response has no server list"},
      {3, "the response has no server list"},
      {4, "Valve server list: "},
      {5, "Valve server list request failed: HTTP status 503"},
      {404, "Valve server list request failed: HTTP status 404"},
  };
  for (const auto& c : cases) {
    auto r = request_valve_relay_list(static_cast<std::uint32_t>(c.appid), source);
    ASSERT_FALSE(r.ok()) << c.appid;
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
  }

  // Not trusted: no reply at all. And a window that has gone is no failure of the job.
  auto untrusted = request_valve_relay_list(730, ValveSource{server.base(), ""});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message.rfind("Valve server list request failed: ", 0), 0u);
  // The message has to be longer than the prefix, so that it also names a cause.
  EXPECT_GT(untrusted.error().message.size(), std::string("Valve server list request failed: ").size());
  { auto gone = std::move(rx); }
  fetch_valve_relay_list(tx, "cs2", 730, source);
}

}  // namespace
}  // namespace trelvo
