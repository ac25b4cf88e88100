/*
 * Checks the rules for IPv4 routes: which texts are accepted, how lists are merged, which new
 * routes are dropped and what a route derives from its address and prefix. The list tests turn
 * texts into routes with routes() and back with texts(), so both sides read as CIDR strings. They
 * therefore rest on parse_route_cidr, which the table at the top checks by itself.
 */
#include "routes/game_route.h"

#include <gtest/gtest.h>

namespace trelvo {
namespace {

struct ParseCase {
  const char* text;
  const char* want;  // route text, or the refusal message
};
// GoogleTest finds this overload by argument lookup and shows the input text for a parameter;
// without it the struct would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseRouteCidr : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRouteCidr, GivesRouteOrMessage) {
  auto r = parse_route_cidr(GetParam().text);
  // Route text and refusal message share one string, so a wrongly accepted text fails as plainly
  // as a wrongly refused one.
  EXPECT_EQ(r ? r->text() : r.error().message, GetParam().want) << '"' << GetParam().text << '"';
}

constexpr const char* kCidr = "not an IPv4 CIDR";
constexpr const char* kAddr = "not an IPv4 address";
constexpr const char* kBroad = "prefix shorter than /8 is too broad";
constexpr const char* kReserved = "private, local or reserved range";

INSTANTIATE_TEST_SUITE_P(
    Table, ParseRouteCidr,
    ::testing::Values(
        ParseCase{"  1.2.3.4/24\t\n", "1.2.3.0/24"}, ParseCase{"\u00a0\u30001.2.3.4/24\u2003", "1.2.3.0/24"},
        ParseCase{"1.2.3.4", "1.2.3.4/32"}, ParseCase{"255.254.253.252/8", kReserved},
        ParseCase{"8.8.8.8/8", "8.0.0.0/8"}, ParseCase{"1.2.3.4/0032", "1.2.3.4/32"}, ParseCase{"1.2.3.4/000000000000000000024", "1.2.3.0/24"},
        ParseCase{"1.2.3.4/0033", kCidr}, ParseCase{"1.2.3.4/99999999999", kCidr}, ParseCase{"1.2.3.4/+24", kCidr}, ParseCase{"9.9.9.9/32", "9.9.9.9/32"},
        ParseCase{"1.2.3.4/33", kCidr}, ParseCase{"1.2.3.4/", kCidr}, ParseCase{"1.2.3.4/24x", kCidr},
        ParseCase{"01.2.3.0/24", kCidr}, ParseCase{"1.2.3/24", kCidr}, ParseCase{"1.2.3.4/-1", kCidr},
        ParseCase{"1.2.3.4/24/24", kCidr}, ParseCase{"1.2.3.4 /24", kCidr}, ParseCase{"", kAddr},
        ParseCase{"   ", kAddr}, ParseCase{"abc", kAddr}, ParseCase{"01.2.3.4", kAddr}, ParseCase{"1.2.3.256", kAddr},
        ParseCase{"1.2.3.4.5", kAddr}, ParseCase{"1..3.4", kAddr}, ParseCase{"+1.2.3.4", kAddr},
        ParseCase{"1.2.3.4\xef\xbc\x90", kAddr}, ParseCase{"8.0.0.0/7", kBroad}, ParseCase{"0.0.0.0/0", kBroad},
        ParseCase{"10.1.2.3", kReserved}, ParseCase{"100.64.0.1", kReserved}, ParseCase{"100.127.255.0/24", kReserved},
        ParseCase{"127.0.0.1", kReserved}, ParseCase{"169.254.1.0/24", kReserved}, ParseCase{"172.16.0.0/12", kReserved},
        ParseCase{"172.31.9.9", kReserved}, ParseCase{"192.168.1.1", kReserved}, ParseCase{"239.1.1.1", kReserved},
        ParseCase{"224.0.0.0/8", kReserved}, ParseCase{"255.255.255.255", kReserved}, ParseCase{"0.1.2.3", kReserved},
        ParseCase{"100.128.0.0/10", "100.128.0.0/10"}, ParseCase{"100.63.0.0/16", "100.63.0.0/16"},
        ParseCase{"172.32.0.0/16", "172.32.0.0/16"}, ParseCase{"172.15.0.0/16", "172.15.0.0/16"},
        ParseCase{"172.0.0.0/8", "172.0.0.0/8"}, ParseCase{"192.0.0.0/8", "192.0.0.0/8"},
        ParseCase{"169.0.0.0/8", "169.0.0.0/8"}, ParseCase{"192.169.0.0/16", "192.169.0.0/16"},
        ParseCase{"223.255.255.255", "223.255.255.255/32"}, ParseCase{"11.22.33.44/31", "11.22.33.44/31"},
        ParseCase{"11.22.33.45/31", "11.22.33.44/31"}));

// Each text must be one that parses, since the result is dereferenced without a test. Parsing
// clears host bits, so a route that has to keep them is built by hand.
std::vector<GameRoute> routes(std::initializer_list<const char*> texts) {
  std::vector<GameRoute> out;
  for (auto t : texts) out.push_back(*parse_route_cidr(t));
  return out;
}

std::vector<std::string> texts(const std::vector<GameRoute>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.text());
  return out;
}

TEST(NormalizeRoutes, WiderAbsorbsNarrowerAndDuplicatesCollapse) {
  using V = std::vector<std::string>;
  // The result is ordered by network address, whatever the input order.
  EXPECT_EQ(texts(normalize_routes(routes({"5.6.7.0/24", "1.2.3.0/24", "1.2.0.0/16", "1.2.0.0/16"}))),
            (V{"1.2.0.0/16", "5.6.7.0/24"}));
  EXPECT_EQ(texts(normalize_routes(routes({"9.9.9.9", "100.1.1.1", "9.9.9.9", "9.0.0.0/8", "20.0.0.0/9",
                                           "20.128.0.0/9"}))),
            (V{"9.0.0.0/8", "20.0.0.0/9", "20.128.0.0/9", "100.1.1.1/32"}));
  EXPECT_TRUE(normalize_routes({}).empty());
}

TEST(NormalizeRoutes, ComparesNetworksOfRoutesTakenAsSent) {
  // Routes from the pipe keep their host bits; containment uses the derived network.
  GameRoute wide{{1, 2, 3, 99}, 16};
  GameRoute inside{{1, 2, 200, 0}, 24};
  // The wider route comes second here, so absorbing must not depend on which is seen first.
  auto out = normalize_routes({inside, wide});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text(), "1.2.3.99/16");
}

TEST(ValidateRouteEntry, GivesTheSlash24OrNone) {
  ASSERT_TRUE(validate_route_entry({203, 0, 113, 77}));
  EXPECT_EQ(validate_route_entry({203, 0, 113, 77})->text(), "203.0.113.0/24");
  EXPECT_FALSE(validate_route_entry({192, 168, 1, 5}));
  EXPECT_FALSE(validate_route_entry({10, 0, 0, 1}));
}

TEST(DropCoveredRoutes, KeepsOrderAndDropsCoveredAndRelayRanges) {
  auto installed = routes({"1.2.0.0/16"});
  auto fresh = routes({"5.6.0.0/16", "1.3.0.0/24", "1.2.3.0/24", "7.7.7.0/24"});
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(drop_covered_routes(fresh, installed, Ipv4Bytes{5, 6, 7, 8})), (V{"1.3.0.0/24", "7.7.7.0/24"}));
  EXPECT_EQ(texts(drop_covered_routes(fresh, installed, std::nullopt)), (V{"5.6.0.0/16", "1.3.0.0/24", "7.7.7.0/24"}));
  EXPECT_EQ(texts(drop_covered_routes(fresh, {}, Ipv4Bytes{7, 7, 7, 255})),
            (V{"5.6.0.0/16", "1.3.0.0/24", "1.2.3.0/24"}));
}

TEST(GameRoute, DerivedValues) {
  GameRoute r{{1, 2, 3, 4}, 24};
  EXPECT_EQ(r.network(), 0x01020300u);
  EXPECT_EQ(r.last(), 0x010203FFu);
  GameRoute all{{9, 9, 9, 9}, 0};
  // Shifting a 32-bit value by 32 is undefined in C++, so a /0 mask cannot come from a plain shift
  // of that width. Its value must be 0, which makes last() the highest address.
  EXPECT_EQ(all.mask(), 0u);
  EXPECT_EQ(all.last(), 0xFFFFFFFFu);
  EXPECT_TRUE(all.contains(r));
  EXPECT_TRUE(r.contains(r));
  EXPECT_FALSE(r.contains(all));
}

}  // namespace
}  // namespace trelvo
