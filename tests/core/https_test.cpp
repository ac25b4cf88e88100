/*
 * Runs https_request against a local HttpsServer and checks replies, redirects, the time limit and
 * certificate trust. Routes describe the server's canned answers as JSON, and request_to turns one
 * of its addresses into a request that trusts the server's CA file. After a call the tests look at
 * the result and, where it matters what was sent, at the requests the server recorded. Those
 * records add up over a test, so counts depend on the order of the calls.
 */
#include "core/https.h"

#include <gtest/gtest.h>

#include "support/https_fixture.h"

namespace trelvo {
namespace {

using testing::HttpsServer;
using Routes = nlohmann::json;

// Credential headers are there by default: a test that needs a request without them has to replace
// the whole header list.
HttpRequest request_to(const HttpsServer& s, const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.ca_file = s.ca_file();
  r.timeout = std::chrono::milliseconds(10000);
  r.headers = {{"apikey", "k1"}, {"Authorization", "Bearer t1"}, {"X-Other", "v"}};
  return r;
}

TEST(Https, GetPostAndStatusAreReturned) {
  HttpsServer s(Routes{{"/ok", {{"status", 201}, {"body", "{\"a\":1}"}}}});
  ASSERT_TRUE(s.ready());
  auto r = request_to(s, s.base() + "/ok");
  r.method = "POST";
  r.body = "{\"x\":2}";
  auto got = https_request(r);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "{\"a\":1}");
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["body"], "{\"x\":2}");
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "TrelvoHQ");
  EXPECT_EQ(reqs[0]["headers"]["apikey"], "k1");
}

// A redirect may move a request within its host; one with a body or a credential never
// goes to another host name, and a plain GET still may.
TEST(Https, BodiesAndCredentialsStayOnTheFirstHost) {
  HttpsServer s(Routes{{"/same", {{"status", 307}, {"headers", {{"Location", "/echo"}}}}},
                 {"/other", {{"status", 307}, {"headers", {{"Location", "https://localhost:PORT/echo"}}}}}});
  ASSERT_TRUE(s.ready());
  auto same = https_request(request_to(s, s.base() + "/same"));
  ASSERT_TRUE(same.ok()) << same.error().message;
  auto h1 = nlohmann::json::parse(same->body);
  EXPECT_EQ(h1["apikey"], "k1");
  EXPECT_EQ(h1["authorization"], "Bearer t1");

  auto posted = request_to(s, s.base() + "/other");
  // With the credential headers gone, the body alone is left as the ground for refusing the hop.
  posted.headers = {{"X-Other", "v"}};
  posted.method = "POST";
  posted.body = "{\"password\":\"p\"}";
  EXPECT_FALSE(https_request(posted).ok());
  EXPECT_FALSE(https_request(request_to(s, s.base() + "/other")).ok()) << "credential headers";
  // Counted before the plain GET below, whose allowed hop adds a second /echo request.
  std::size_t echoes = 0;
  for (const auto& r : s.requests()) echoes += r["path"] == "/echo";
  EXPECT_EQ(echoes, 1u) << "only the same-host hop reached /echo";

  auto plain = request_to(s, s.base() + "/other");
  plain.headers = {{"X-Other", "v"}};
  auto other = https_request(plain);
  ASSERT_TRUE(other.ok()) << other.error().message;
  EXPECT_EQ(nlohmann::json::parse(other->body)["x-other"], "v");
}

TEST(Https, RefusesPlainHttpRedirectsAndTimesOut) {
  HttpsServer s(Routes{{"/plain", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:PORT/echo"}}}}},
                 {"/slow", {{"status", 200}, {"delay", 10}}}});
  ASSERT_TRUE(s.ready());
  EXPECT_FALSE(https_request(request_to(s, s.base() + "/plain")).ok());
  auto r = request_to(s, s.base() + "/slow");
  // Far below the 10 s that request_to sets, so ending within the 5 s bound shows that this value
  // took effect.
  r.timeout = std::chrono::milliseconds(500);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(https_request(r).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Https, UntrustedCertificateIsNoReply) {
  HttpsServer s(Routes{{"/ok", {{"status", 200}}}});
  ASSERT_TRUE(s.ready());
  // Built by hand to leave ca_file unset; the server is ready and the route answers 200, so trust
  // is the sole obstacle.
  HttpRequest r;
  r.url = s.base() + "/ok";
  r.timeout = std::chrono::milliseconds(10000);
  EXPECT_FALSE(https_request(r).ok());
}

}  // namespace
}  // namespace trelvo
