#include <gtest/gtest.h>

#include "account/service.h"
#include "support.h"

namespace trelvo {
namespace {

using testing::HttpsServer;
using testing::manifest_json;
using testing::run_check;
using Routes = nlohmann::json;

const std::string kDigest(64, 'a');

void trust(const HttpsServer& s) { set_service_config(ServiceConfig{"https://service.invalid", "", s.ca_file()}); }

TEST(UpdateVersion, OrderByNumericPieces) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering want;
  };
  const auto eq = std::strong_ordering::equal, gt = std::strong_ordering::greater, lt = std::strong_ordering::less;
  const Case cases[] = {
      {"0.1.0", "0.1.0", eq},      {"v0.1.0", "0.1.0", eq},      {"vv1.2", "1.2.0", eq},
      {" \tv1.2 \n", "1.2", eq},   {"0.1", "0.1.0", eq},         {"0.1.0-beta", "0.1.0", eq},
      {"+3", "3", eq},             {"+3", "0.1.0", gt},          {"++3", "0", eq},
      {"-1", "0", eq},             {"1..2", "1.0.2", eq},        {"1. 2", "1.0", eq},
      {"0.1.1", "0.1.0", gt},      {"0.2", "0.1.9", gt},         {"1", "0.1.0", gt},
      {"0.0.9", "0.1.0", lt},      {"0.10", "0.9", gt},          {"", "0.0.0", eq},
      {"18446744073709551615", "18446744073709551614", gt},
      {"18446744073709551616", "0", eq},  // one more than fits: counts as 0
      {"99999999999999999999.5", "0.5", eq},
      {"1.2.3.4", "1.2.3", gt},    {"V1.2", "0.2", eq},  // only a lower-case 'v' is dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(UpdateCheck, NewerOnlyWhenStrictlyGreaterThanTheRunningVersion) {
  const std::pair<const char*, bool> versions[] = {
      {"0.1.0", false}, {"v0.1.0", false}, {"0.1", false},  {"0.0.9", false}, {"0.1.0-beta", false},
      {"99999999999999999999", false},     {"0.1.1", true}, {"0.2", true},    {"1", true},
      {"v1.2", true},   {"+3", true},
  };
  Routes routes;
  for (std::size_t i = 0; i < std::size(versions); ++i)
    routes["/m" + std::to_string(i)] = {
        {"body", manifest_json(versions[i].first, "https://x.invalid/b", kDigest, "Faster.").dump()}};
  HttpsServer s(routes);
  ASSERT_TRUE(s.ready());
  trust(s);
  for (std::size_t i = 0; i < std::size(versions); ++i) {
    auto got = run_check("  " + s.base() + "/m" + std::to_string(i) + "\n");
    ASSERT_TRUE(got.ok()) << versions[i].first << ": " << got.error().message;
    if (!versions[i].second) {
      EXPECT_EQ(*got, nullptr) << versions[i].first;
      continue;
    }
    ASSERT_NE(*got, nullptr) << versions[i].first;
    EXPECT_EQ(**got, (Manifest{versions[i].first, "https://x.invalid/b", kDigest, "Faster."}));
  }
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), std::size(versions));
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "TrelvoHQ-updater");
  EXPECT_EQ(reqs[0]["method"], "GET");
}

TEST(UpdateCheck, RefusesBadManifests) {
  const std::string good_url = "https://x.invalid/b";
  const std::pair<std::string, std::string> cases[] = {
      {manifest_json("1.0", good_url, std::string(63, 'a')).dump(), "the update manifest has no valid sha256"},
      {manifest_json("1.0", good_url, std::string(63, 'a') + "g").dump(), "the update manifest has no valid sha256"},
      {manifest_json("1.0", good_url, std::string(65, 'a')).dump(), "the update manifest has no valid sha256"},
      {manifest_json("1.0", good_url, "").dump(), "the update manifest has no valid sha256"},
      {R"({"version":"1.0","version":"2.0","url":"https://x.invalid/b","sha256":")" + kDigest + "\"}",
       "bad update manifest: "},
      {R"({"version":1,"url":"https://x.invalid/b","sha256":")" + kDigest + "\"}", "bad update manifest: "},
      {R"({"version":"1.0","url":"https://x.invalid/b","sha256":")" + kDigest + R"(","notes":null})",
       "bad update manifest: "},
      {R"({"version":"1.0","sha256":")" + kDigest + "\"}", "bad update manifest: "},
      {"[1, 2", "bad update manifest: "},
      {"", "bad update manifest: "},
  };
  Routes routes;
  for (std::size_t i = 0; i < std::size(cases); ++i) routes["/m" + std::to_string(i)] = {{"body", cases[i].first}};
  routes["/gone"] = {{"status", 404}, {"body", "not here"}};
  HttpsServer s(routes);
  ASSERT_TRUE(s.ready());
  trust(s);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = run_check(s.base() + "/m" + std::to_string(i));
    ASSERT_FALSE(got.ok()) << cases[i].first;
    EXPECT_EQ(got.error().message.rfind(cases[i].second, 0), 0u) << cases[i].first << " -> " << got.error().message;
    if (cases[i].second == "bad update manifest: ") {
      EXPECT_GT(got.error().message.size(), cases[i].second.size()) << "the reader's reason is missing";
    }
  }
  auto gone = run_check(s.base() + "/gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "update request failed: HTTP status 404");

  // Unknown keys are ignored; an upper-case digest is valid.
  auto extra = deserialize_manifest(R"({"url":"u","sha256":"s","version":"1","size":12,"notes":"n"})");
  ASSERT_TRUE(extra.ok()) << extra.error().message;
  EXPECT_EQ(*extra, (Manifest{"1", "u", "s", "n"}));
  EXPECT_TRUE(valid_sha256_text(std::string(32, 'A') + std::string(32, 'f')));
}

TEST(UpdateCheck, OnlyHttpsAndNoRedirectToPlainHttp) {
  HttpsServer s(Routes{{"/plain", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:PORT/m"}}}}},
                       {"/m", {{"body", manifest_json("9", "https://x.invalid/b", kDigest).dump()}}}});
  ASSERT_TRUE(s.ready());
  trust(s);
  const std::string plain = "http://127.0.0.1:" + std::to_string(s.port()) + "/m";
  for (const std::string& url : {plain, std::string("ftp://127.0.0.1/m"), std::string("HTTPS://127.0.0.1/m"),
                                 std::string("file:///etc/passwd"), std::string("")}) {
    auto got = run_check(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().message, "update URLs must use https://") << url;
  }
  auto download = testing::run_download(Manifest{"9", plain, kDigest, ""});
  ASSERT_FALSE(download.ok());
  EXPECT_EQ(download.error().message, "update URLs must use https://");
  EXPECT_TRUE(s.requests().empty()) << "nothing may be sent for a plain address";

  auto redirected = run_check(s.base() + "/plain");
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().message, "update request failed: refused a redirect to a non-https address");
  ASSERT_EQ(s.requests().size(), 1u);  // the redirect itself, never the plain address
}

}  // namespace
}  // namespace trelvo
