#include "account/service.h"

#include <gtest/gtest.h>

#include "account/session.h"
#include "support.h"

namespace trelvo {
namespace {

using testing::log_text;
using testing::service;

const std::string kNotConnected = "You're not connected to the internet. Check your connection and try again.";
const std::string kSignIn = "Please sign in again.";
const std::string kWrong = "Something went wrong. Try again.";
const std::string kTooMany = "Too many tries. Wait a minute and try again.";
const std::string kServer = "Our server isn't answering right now. Try again in a minute.";

// One refusal and its sentence. The table shows the order of decisions: the number 17 as
// error_code is passed over and msg is read instead, but the unknown text "unexpected" is final,
// even with a known msg beside it. A known text beats the status, so bad_jwt with 500 still asks
// for a new sign-in. Without a known text, 429 and the 5xx statuses have their own sentences and
// the others get the general one.
struct ErrorCase {
  long status;
  std::string body;
  std::string message;
};

// Every server text of the table, plus the rules for which key is read and when the status decides.
const std::vector<ErrorCase> kErrorCases = {
    {400, R"({"error_code":"bad_jwt"})", kSignIn},
    {401, R"({"error_code":"not_signed_in"})", kSignIn},
    {400, R"({"error_code":"session_not_found"})", kSignIn},
    {400, R"({"error_code":"refresh_token_not_found"})", kSignIn},
    {400, R"({"error_code":"refresh_token_already_used"})", kSignIn},
    {403, R"({"message":"not_admin"})", "This account isn't an admin."},
    {422, R"({"error_code":"email_exists"})", "This email already has an account. Try signing in."},
    {422, R"({"msg":"user_already_exists"})", "This email already has an account. Try signing in."},
    {400, R"({"error":"invalid_grant"})", "Wrong email or password."},
    {400, R"({"error_code":"Invalid_Credentials"})", "Wrong email or password."},
    {400, R"({"error_description":"Invalid login credentials"})", "Wrong email or password."},
    {422, R"({"error_code":"weak_password"})", "Choose a longer password (at least 8 characters)."},
    {422, R"({"error_code":"signup_disabled"})", "Creating accounts is turned off right now."},
    {400, R"({"error_code":"validation_failed"})", "That email address doesn't look right."},
    {400, R"({"error_code":"email_address_invalid"})", "That email address doesn't look right."},
    {429, R"({"error_code":"over_request_rate_limit"})", kTooMany},
    {429, R"({"error_code":"over_email_send_rate_limit"})", kTooMany},
    {400, R"({"error_code":"email_not_confirmed"})", "Confirm your email first: we sent you a link."},
    {400, R"({"error_code":17,"msg":"Email not confirmed"})", "Confirm your email first: we sent you a link."},
    {400, R"({"error_code":"unexpected","msg":"Invalid login credentials"})", kWrong},
    {500, R"({"message":"bad_jwt"})", kSignIn},
    {429, "<html>slow down</html>", kTooMany},
    {503, R"({"message":"upstream gone"})", kServer},
    {500, "", kServer},
    {404, "", kWrong},
    {400, R"(["error_code"])", kWrong},
};

TEST(ServiceErrors, EachFailureGivesItsSentence) {
  // No status at all means that no reply came, which is different from a reply with an empty body.
  EXPECT_EQ(describe_api_error(ApiFailure{std::nullopt, {}}), kNotConnected);
  for (const auto& c : kErrorCases)
    EXPECT_EQ(describe_api_error(ApiFailure{c.status, c.body}), c.message) << c.status << " " << c.body;
  // The log is read after the loop, since the unmapped cases write their lines there. The 404 case
  // has no text to report, and the newline in the search proves that nothing follows the colon.
  const std::string log = log_text();
  EXPECT_NE(log.find("account: unmapped server error (400): unexpected"), std::string::npos);
  EXPECT_NE(log.find("account: unmapped server error (404): \n"), std::string::npos);
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service().ready());
    service().reset();
    service().use();
  }
  // Takes the reply by value because it adds the path to its own copy before sending it.
  void override_path(const std::string& path, Json reply) {
    reply["path"] = path;
    service().control(Json{{"overrides", Json::array({reply})}});
  }
};

TEST_F(Service, RequestsCarryTheHeadersAndBodies) {
  // No token is passed here, and the check further down wants the authorization header to be
  // absent, not merely empty.
  auto post = api_post("/auth/v1/recover", std::nullopt, Json{{"email", "a@b.c"}});
  ASSERT_TRUE(post.ok()) << post.error().message;
  auto get = api_get("/auth/v1/user", std::string("tok-1"));
  EXPECT_EQ(get.error().message, kSignIn);  // the stand-in does not know the token
  auto reqs = service().requests();
  // Fatal, because the two entries are indexed below.
  ASSERT_EQ(reqs.size(), 2u);
  const Json& p = reqs[0];
  EXPECT_EQ(p["method"], "POST");
  EXPECT_EQ(p["path"], "/auth/v1/recover");
  EXPECT_EQ(p["headers"]["apikey"], "test-key");
  EXPECT_EQ(p["headers"]["user-agent"], "TrelvoHQ");
  EXPECT_EQ(p["headers"]["content-type"], "application/json");
  EXPECT_FALSE(p["headers"].contains("authorization"));
  // The body is parsed before the comparison, so spacing and key order don't matter.
  EXPECT_EQ(json_parse(p["body"].get<std::string>()).value(), Json({{"email", "a@b.c"}}));
  const Json& g = reqs[1];
  EXPECT_EQ(g["method"], "GET");
  EXPECT_EQ(g["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(g["headers"]["apikey"], "test-key");
}

// Sends the whole table through the real client, so a status or body lost on the way would show as
// a wrong sentence. All replies are installed in one call, each under its own path. The slash at
// the end of the path matters because an override also answers longer paths that begin with it:
// "/e1" would match "/e10/" too, while "/e1/" does not.
TEST_F(Service, EveryErrorReplyOverHttpsGivesItsSentence) {
  Json overrides = Json::array();
  for (std::size_t i = 0; i < kErrorCases.size(); ++i)
    overrides.push_back(Json{{"path", "/e" + std::to_string(i) + "/"}, {"status", kErrorCases[i].status},
                             {"body", kErrorCases[i].body}});
  service().control(Json{{"overrides", overrides}});
  for (std::size_t i = 0; i < kErrorCases.size(); ++i) {
    const auto& c = kErrorCases[i];
    auto r = api_post("/e" + std::to_string(i) + "/", std::nullopt, Json::object());
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.status << " " << c.body;
  }
}

TEST_F(Service, RepliesThatAreNotJson) {
  override_path("/get-html", Json{{"status", 200}, {"body", "<html>portal</html>"}});
  EXPECT_EQ(api_get("/get-html", std::nullopt).error().message, kWrong);
  // An empty body with status 200 counts as success for a POST and gives a null value, so callers
  // must be ready for a result without fields.
  override_path("/post-empty", Json{{"status", 200}, {"body", ""}});
  auto empty = api_post("/post-empty", std::nullopt, Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_null());
  // A captive portal's page is no success of the service.
  override_path("/post-html", Json{{"status", 200}, {"body", "<html>portal</html>"}});
  EXPECT_EQ(api_post("/post-html", std::nullopt, Json::object()).error().message, kWrong);
}

TEST_F(Service, NoReplyIsNotConnected) {
  // The client waits 0.7 s while the reply is held back for 3 s. The limit of 2.5 s lies between
  // the two, so passing it shows that the client gave up by itself and did not wait for the late
  // reply.
  service().use(std::chrono::milliseconds(700));
  override_path("/slow", Json{{"status", 200}, {"body", "{}"}, {"delay", 3}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(api_get("/slow", std::nullopt).error().message, kNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));

  // Port 1 on the local machine normally has no listener, so the connection is refused at once.
  // This configuration stays set when the test ends, and the next fixture test replaces it in its
  // SetUp.
  set_service_config(ServiceConfig{"https://127.0.0.1:1", "test-key", service().ca_file(),
                                   std::chrono::milliseconds(2000)});
  EXPECT_EQ(api_post("/auth/v1/recover", std::nullopt, Json::object()).error().message, kNotConnected);
  // A certificate the client does not trust is no reply either.
  set_service_config(ServiceConfig{service().base(), "test-key", "", std::chrono::milliseconds(2000)});
  EXPECT_EQ(api_get("/auth/v1/user", std::nullopt).error().message, kNotConnected);
}

// A password, a refresh token or a bearer token goes to the service's host only: a redirect
// elsewhere ends the call, even a 307 that would carry the body along.
TEST_F(Service, RedirectsNeverTakeASecretToAnotherHost) {
  auto away = [](const char* path, int status) {
    return Json{{"path", path}, {"status", status}, {"headers", {{"Location", "https://localhost:PORT/landed"}}}};
  };
  service().control(Json{{"overrides", Json::array({
      away("/auth/v1/token", 307),
      away("/away", 302),
      Json{{"path", "/near"}, {"status", 307}, {"headers", {{"Location", "/landed"}}}},
      Json{{"path", "/plain"}, {"status", 302}, {"headers", {{"Location", "http://127.0.0.1:PORT/landed"}}}},
      Json{{"path", "/landed"}, {"status", 200}, {"body", "[]"}}})}});
  // A redirect that is turned down is reported like a missing reply, so the caller gets an error
  // and no partial result.
  EXPECT_EQ(sign_in_with_password("ann@example.com", "pass-word-1").error().message, kNotConnected);
  // The expiry of 0 makes the session due, without which no refresh request would be sent.
  Auth s{"at", "rt-secret", 0, "ann@example.com"};
  EXPECT_EQ(refresh_session_if_needed(s).error().message, kNotConnected);
  EXPECT_EQ(api_get("/away", std::string("secret-token")).error().message, kNotConnected);
  // A relative Location stays on the same host and scheme, so this one is followed. The "/plain"
  // case keeps the address but drops to http, and that is enough to stop the call.
  ASSERT_TRUE(api_get("/near", std::string("secret-token")).ok());
  EXPECT_EQ(api_get("/plain", std::string("secret-token")).error().message, kNotConnected);
  std::vector<std::string> paths;
  for (const auto& r : service().requests()) paths.push_back(r["path"]);
  // The exact list is the real proof: "/landed" appears once, directly after "/near", so the other
  // four calls each ended at their first answer.
  EXPECT_EQ(paths, (std::vector<std::string>{"/auth/v1/token?grant_type=password",
                                             "/auth/v1/token?grant_type=refresh_token", "/away", "/near",
                                             "/landed", "/plain"}));
  // Entry 4 is that "/landed" request, counted from 0. The token has to survive a redirect within
  // the host, or the call would arrive there signed out.
  EXPECT_EQ(service().requests()[4]["headers"]["authorization"], "Bearer secret-token");
}

// A build given no service address must not send the user after a network fault.
TEST(ServiceConfigTest, ThePlaceholderAddressSaysNoServiceIsConfigured) {
  const ServiceConfig saved = service_config();
  // The variable would override the built-in address, so it has to go before the defaults are
  // read.
  unsetenv("TRELVOHQ_SERVICE_URL");
  const ServiceConfig built = default_service_config();
  // The skip comes before the configuration is changed, so leaving here needs no restoring.
  if (built.base_url != "https://account.trelvohq.invalid") GTEST_SKIP() << "this build names a service address";
  set_service_config(built);
  // The log keeps the lines of earlier tests, so only the part written from here on is searched.
  const std::size_t log_before = testing::log_text().size();
  EXPECT_EQ(api_get("/auth/v1/user", std::string("tok")).error().message,
            "No account service is configured for this build.");
  EXPECT_EQ(api_post("/auth/v1/token?grant_type=password", std::nullopt, Json::object()).error().message,
            "No account service is configured for this build.");
  const std::string log = testing::log_text().substr(log_before);
  // The log has to name both settings that can supply an address. Neither name is contained in the
  // other, so each search stands for itself.
  EXPECT_NE(log.find("TRELVO_SERVICE_URL"), std::string::npos) << log;
  EXPECT_NE(log.find("TRELVOHQ_SERVICE_URL"), std::string::npos) << log;
  set_service_config(saved);
}

TEST(ServiceConfigTest, EnvironmentOverridesTheBuildDefaults) {
  // Both slashes at the end have to go, because the request paths begin with one of their own.
  setenv("TRELVOHQ_SERVICE_URL", "https://example.invalid/base//", 1);
  setenv("TRELVOHQ_SERVICE_KEY", "k-123", 1);
  auto c = default_service_config();
  EXPECT_EQ(c.base_url, "https://example.invalid/base");
  EXPECT_EQ(c.api_key, "k-123");
  // Neither variable touches the timeout, so it keeps its default of 20 seconds.
  EXPECT_EQ(c.timeout, std::chrono::seconds(20));
  // The environment belongs to the whole process, so values left here would leak into later reads
  // of the defaults. The checks above aren't fatal, so this is reached even when one of them
  // fails.
  unsetenv("TRELVOHQ_SERVICE_URL");
  unsetenv("TRELVOHQ_SERVICE_KEY");
}

}  // namespace
}  // namespace trelvo
