/*
 * Checks how versions are ordered and how an update manifest is fetched, read and refused. Two
 * tables drive most of it: entry i of kVersions is served as /v<i> and entry i of kBadManifests as
 * /bad<i>, and the tests walk the same tables to compare each answer. All fetches go to one HTTPS
 * server shared by the tests, whose request log shows what was sent. The counts asserted on that
 * log hold because no two tests ask for the same path.
 */
#include <gtest/gtest.h>

#include "account/service.h"
#include "support.h"

namespace trelvo {
namespace {

using testing::HttpsServer;
using testing::manifest_json;
using testing::run_check;
using Routes = nlohmann::json;

// Has the form of a SHA-256 digest and matches no real build; no build body is fetched here, so
// the form is enough.
const std::string kDigest(64, 'a');

// Makes the update code accept the test server's certificate by naming its CA file. Call it before
// a check, or the TLS handshake fails.
void trust(const HttpsServer& s) { set_service_config(ServiceConfig{"https://service.invalid", "", s.ca_file()}); }

// An offered version and whether it counts as an update; the answers fit a running version of
// 0.1.0. "0.1" is equal to it, not older, and the twenty nines overflow 64 bits and count as 0, so
// neither is offered.
const std::pair<const char*, bool> kVersions[] = {
    {"0.1.0", false}, {"v0.1.0", false}, {"0.1", false},  {"0.0.9", false}, {"0.1.0-beta", false},
    {"99999999999999999999", false},     {"0.1.1", true}, {"0.2", true},    {"1", true},
    {"v1.2", true},   {"+3", true},
};
const std::string kGoodUrl = "https://x.invalid/b";
// A manifest body and how its error message must begin. The digests miss by one thing each: 63
// characters, 64 with a 'g', 65, none. The JSON with a doubled key is written by hand because a
// JSON object built in code would hold just one "version".
const std::pair<std::string, std::string> kBadManifests[] = {
    {manifest_json("1.0", kGoodUrl, std::string(63, 'a')).dump(), "the update manifest has no valid sha256"},
    {manifest_json("1.0", kGoodUrl, std::string(63, 'a') + "g").dump(), "the update manifest has no valid sha256"},
    {manifest_json("1.0", kGoodUrl, std::string(65, 'a')).dump(), "the update manifest has no valid sha256"},
    {manifest_json("1.0", kGoodUrl, "").dump(), "the update manifest has no valid sha256"},
    {R"({"version":"1.0","version":"2.0","url":"https://x.invalid/b","sha256":")" + kDigest + "\"}",
     "bad update manifest: "},
    {R"({"version":1,"url":"https://x.invalid/b","sha256":")" + kDigest + "\"}", "bad update manifest: "},
    {R"({"version":"1.0","url":"https://x.invalid/b","sha256":")" + kDigest + R"(","notes":null})",
     "bad update manifest: "},
    {R"({"version":"1.0","sha256":")" + kDigest + "\"}", "bad update manifest: "},
    {"[1, 2", "bad update manifest: "},
    {"", "bad update manifest: "},
};

// One server for the whole file: each manifest of the tables below under its own path.
Routes all_routes() {
  Routes routes = {{"/gone", {{"status", 404}, {"body", "not here"}}},
                   {"/plain", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:PORT/m"}}}}},
                   {"/m", {{"body", manifest_json("9", kGoodUrl, kDigest).dump()}}}};
  // The index in the path is the link to the table: the tests build the same number from the same
  // loop, so a new row needs no other change.
  for (std::size_t i = 0; i < std::size(kVersions); ++i)
    routes["/v" + std::to_string(i)] = {
        {"body", manifest_json(kVersions[i].first, kGoodUrl, kDigest, "Faster.").dump()}};
  for (std::size_t i = 0; i < std::size(kBadManifests); ++i)
    routes["/bad" + std::to_string(i)] = {{"body", kBadManifests[i].first}};
  return routes;
}

HttpsServer& server() {
  // Started on first use, after the tables above are initialised, and kept until the process
  // exits.
  static HttpsServer s(all_routes());
  return s;
}

std::vector<nlohmann::json> requests_for(const std::string& path) {
  std::vector<nlohmann::json> out;
  for (auto& r : server().requests())
    if (r["path"] == path) out.push_back(r);
  return out;
}

// Blanks at both ends and leading 'v's go, then the text is split at the dots and compared piece
// by piece as numbers, a missing piece counting as 0. A piece may carry one '+'; "-1", "++3" and "
// 2" count as 0. So "1..2" reads as 1, 0, 2, and "0.10" is above "0.9" because 10 > 9.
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
    // Swapping the operands must mirror the order: 0 <=> less is greater, and equal stays equal.
    EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(UpdateCheck, NewerOnlyWhenStrictlyGreaterThanTheRunningVersion) {
  HttpsServer& s = server();
  ASSERT_TRUE(s.ready());
  trust(s);
  for (std::size_t i = 0; i < std::size(kVersions); ++i) {
    // The blanks before the address and the newline after it must be dropped, as the request would
    // fail with them.
    auto got = run_check("  " + s.base() + "/v" + std::to_string(i) + "\n");
    ASSERT_TRUE(got.ok()) << kVersions[i].first << ": " << got.error().message;
    // "No update" is a success holding a null pointer, distinct from an error.
    if (!kVersions[i].second) {
      EXPECT_EQ(*got, nullptr) << kVersions[i].first;
      continue;
    }
    ASSERT_NE(*got, nullptr) << kVersions[i].first;
    EXPECT_EQ(**got, (Manifest{kVersions[i].first, kGoodUrl, kDigest, "Faster."}));
  }
  auto reqs = requests_for("/v0");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "TrelvoHQ-updater");
  EXPECT_EQ(reqs[0]["method"], "GET");
}

TEST(UpdateCheck, RefusesBadManifests) {
  HttpsServer& s = server();
  ASSERT_TRUE(s.ready());
  trust(s);
  for (std::size_t i = 0; i < std::size(kBadManifests); ++i) {
    auto got = run_check(s.base() + "/bad" + std::to_string(i));
    ASSERT_FALSE(got.ok()) << kBadManifests[i].first;
    // rfind with position 0 matches at the start or not at all, so this tests for a prefix.
    EXPECT_EQ(got.error().message.rfind(kBadManifests[i].second, 0), 0u)
        << kBadManifests[i].first << " -> " << got.error().message;
    if (kBadManifests[i].second == "bad update manifest: ") {
      EXPECT_GT(got.error().message.size(), kBadManifests[i].second.size()) << "the reader's reason is missing";
    }
  }
  auto gone = run_check(s.base() + "/gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "update request failed: HTTP status 404");

  // Unknown keys are ignored; an upper-case digest is valid.
  auto extra = deserialize_manifest(R"({"url":"u","sha256":"s","version":"1","size":12,"notes":"n"})");
  ASSERT_TRUE(extra.ok()) << extra.error().message;
  // The reader takes "s" as a digest: it checks keys and types, while the digest's form is a
  // separate check.
  EXPECT_EQ(*extra, (Manifest{"1", "u", "s", "n"}));
  EXPECT_TRUE(valid_sha256_text(std::string(32, 'A') + std::string(32, 'f')));
}

TEST(UpdateCheck, OnlyHttpsAndNoRedirectToPlainHttp) {
  HttpsServer& s = server();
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
  EXPECT_TRUE(requests_for("/m").empty()) << "nothing may be sent for a plain address";

  auto redirected = run_check(s.base() + "/plain");
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().message, "update request failed: refused a redirect to a non-https address");
  EXPECT_EQ(requests_for("/plain").size(), 1u);
  EXPECT_TRUE(requests_for("/m").empty()) << "the plain redirect target was asked";
}

}  // namespace
}  // namespace trelvo
