// The refusals the real auth and REST servers send, each as describe_api_error reads it and
// as a refresh of a stored session meets it.
#include <gtest/gtest.h>

#include "account/jobs.h"
#include "account/service.h"
#include "account/session.h"
#include "core/store.h"
#include "support.h"

namespace trelvo {
namespace {

using testing::service;

// The sentences are compared whole, so a change of wording in the product has to be repeated here.
const std::string kSignIn = "Please sign in again.";
const std::string kBlocked = "This account is blocked. Contact support if you think this is a mistake.";
const std::string kWrong = "Something went wrong. Try again.";
const std::string kTooMany = "Too many tries. Wait a minute and try again.";
const std::string kServer = "Our server isn't answering right now. Try again in a minute.";
const std::string kShort = "Choose a longer password (at least 8 characters).";
const std::string kBadEmail = "That email address doesn't look right.";

// One reply and its outcome on two paths. The two texts differ where a code means something else
// outside a refresh: validation_failed reads as a bad email address in general, but during a
// refresh it means the token was refused, so the user is asked to sign in again.
struct RealReply {
  long status;
  std::string body;
  std::string message;  // what describe_api_error gives for any call
  std::string refresh;  // what a refresh refused with this reply gives
  bool signed_out;      // the load job ends the session
};

// The raw strings use the delimiter j because some bodies contain a bracket followed by a quote,
// as in "(Inactivity)", which would end a plain raw string early. In these rows the 400, 401, 403
// and 422 replies end the session, while 429, 409 and 500 keep it. When a weak password has the
// reasons pwned and length, the length sentence wins, although length is listed second.
const std::vector<RealReply> kReplies = {
    {400, R"j({"code":400,"error_code":"session_expired","msg":"Invalid Refresh Token: Session Expired"})j", kSignIn,
     kSignIn, true},
    {400,
     R"j({"code":400,"error_code":"session_expired","msg":"Invalid Refresh Token: Session Expired (Revoked by Newer Login)"})j",
     kSignIn, kSignIn, true},
    {400, R"j({"code":400,"error_code":"session_expired","msg":"Invalid Refresh Token: Session Expired (Inactivity)"})j",
     kSignIn, kSignIn, true},
    {403, R"j({"code":403,"error_code":"user_not_found","msg":"User from sub claim in JWT does not exist"})j", kSignIn,
     kSignIn, true},
    {400, R"j({"code":400,"error_code":"user_banned","msg":"Invalid Refresh Token: User Banned"})j", kBlocked, kBlocked,
     true},
    {400, R"j({"code":400,"error_code":"user_banned","msg":"User is banned"})j", kBlocked, kBlocked, true},
    {400, R"j({"code":400,"error_code":"validation_failed","msg":"Invalid Refresh Token: Not Issued By This Server"})j",
     kBadEmail, kSignIn, true},
    {400, R"j({"code":400,"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token: Refresh Token Not Found"})j",
     kSignIn, kSignIn, true},
    {400, R"j({"code":400,"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})j",
     kSignIn, kSignIn, true},
    {400, R"j({"code":400,"error_code":"session_not_found","msg":"Invalid Refresh Token: No Valid Session Found"})j",
     kSignIn, kSignIn, true},
    {403,
     R"j({"code":403,"error_code":"bad_jwt","msg":"invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired"})j",
     kSignIn, kSignIn, true},
    // The OAuth checks: any refusal of a refresh ends the session, mapped or not.
    {400, R"j({"error":"invalid_request","error_description":"refresh_token required"})j", kWrong, kSignIn, true},
    {400, R"j({"error":"invalid_grant","error_description":"Invalid Refresh Token: Refresh Token Not Found"})j", kWrong,
     kSignIn, true},
    // The REST server's refusals of an access token.
    {401, R"j({"code":"PGRST303","details":null,"hint":null,"message":"JWT expired"})j", kSignIn, kSignIn, true},
    {401, R"j({"code":"PGRST301","details":null,"hint":null,"message":"JWT cryptographic operation failed"})j", kSignIn,
     kSignIn, true},
    {401, R"j({"code":"PGRST301","details":null,"hint":null,"message":"Expected 3 parts in JWT; got 1"})j", kSignIn,
     kSignIn, true},
    // Sign-up and mail refusals.
    {422,
     R"j({"code":422,"error_code":"weak_password","msg":"Password should be at least 8 characters.","weak_password":{"reasons":["length"]}})j",
     kShort, kSignIn, true},
    {422,
     R"j({"code":422,"error_code":"weak_password","msg":"Password should contain at least one character of each: abcdefghijklmnopqrstuvwxyz, ABCDEFGHIJKLMNOPQRSTUVWXYZ, 0123456789.","weak_password":{"reasons":["characters"]}})j",
     "Choose a stronger password: mix lower-case and upper-case letters, digits and symbols.", kSignIn, true},
    {422,
     R"j({"code":422,"error_code":"weak_password","msg":"Password is known to be weak and easy to guess, please choose a different one.","weak_password":{"reasons":["pwned"]}})j",
     "This password has leaked from another site. Choose a different one.", kSignIn, true},
    {422,
     R"j({"code":422,"error_code":"weak_password","msg":"Password should be at least 8 characters.","weak_password":{"reasons":["pwned","length"]}})j",
     kShort, kSignIn, true},
    {422, R"j({"code":422,"error_code":"email_provider_disabled","msg":"Email signups are disabled"})j",
     "Signing in with email is turned off right now.", kSignIn, true},
    {400,
     R"j({"code":400,"error_code":"email_address_not_authorized","msg":"Email address \"ann@example.com\" cannot be used as it is not authorized"})j",
     "This email address can't be used here. Try another one.", kSignIn, true},
    {400, R"j({"code":400,"error_code":"captcha_failed","msg":"captcha protection: request disallowed (no captcha response)"})j",
     "The security check failed. Try again.", kSignIn, true},
    // Refusals that leave the session usable.
    {429, R"j({"code":429,"error_code":"over_request_rate_limit","msg":"Request rate limit reached"})j", kTooMany,
     kTooMany, false},
    {409,
     R"j({"code":409,"error_code":"conflict","msg":"Too many concurrent token refresh requests on the same session or refresh token"})j",
     kWrong, kWrong, false},
    {500, R"j({"code":500,"error_code":"unexpected_failure","msg":"Unexpected failure, please check server logs for more information"})j",
     kServer, kServer, false},
};

// Names the row in a failure message, since all rows run through the same few assertions.
std::string what(const RealReply& r) { return std::to_string(r.status) + " " + r.body; }

// Calls the mapping directly with status and body, so a failure here points at the table of
// sentences and not at the refresh or the load job.
TEST(RealReplies, EachBodyGivesItsSentence) {
  for (const auto& r : kReplies) EXPECT_EQ(describe_api_error(ApiFailure{r.status, r.body}), r.message) << what(r);
}

class RealRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service().ready());
    service().reset();
    service().use();
    testing::clear_home();
    forget_session_rotations();
  }
};

// The stored session is due, so the load job refreshes it first and meets the reply.
TEST_F(RealRefresh, ARefusedRefreshEndsTheSessionAndNothingElse) {
  for (const auto& r : kReplies) {
    // The reset in each round drops the reply of the row before. The path includes the grant type,
    // so the canned reply is aimed at refreshes and not at password sign-ins.
    service().reset(Json{{"overrides", Json::array({Json{{"path", "/auth/v1/token?grant_type=refresh_token"},
                                                         {"status", r.status}, {"body", r.body}}})}});
    // The expiry of 0 lies in the past, so the session is due on each call and the refresh request
    // is really sent.
    const Auth stored{"at-old", "rt-old", 0, "ann@example.com"};
    save_session(stored);
    // The refresh works on a copy, which leaves the original to compare against.
    Auth s = stored;
    auto refreshed = refresh_session_if_needed(s);
    ASSERT_FALSE(refreshed.ok()) << what(r);
    EXPECT_EQ(refreshed.error().message, r.refresh) << what(r);
    // A refused refresh must change neither the caller's session nor the stored one. Were half of
    // a new session written here, the later comparison with the old tokens would fail.
    EXPECT_EQ(s, stored) << what(r);
    EXPECT_EQ(load_session(), stored) << what(r);  // the window deletes it on SignInAgain

    // The session is still due and the canned reply still in place, so the load job meets the same
    // refusal a second time, now through its own handling.
    AccountMsg msg = load_account_data(stored, false);
    if (r.signed_out) {
      // This check is fatal because std::get throws when the message holds another alternative.
      ASSERT_TRUE(std::holds_alternative<AccountMsg::SignInAgain>(msg.value)) << what(r);
      EXPECT_EQ(std::get<AccountMsg::SignInAgain>(msg.value).text, r.refresh) << what(r);
    } else {
      // When the server is busy or failing, the job still delivers a result, and it carries the
      // old session unchanged. The user stays signed in and a later load can try the same refresh
      // token again.
      ASSERT_TRUE(std::holds_alternative<AccountMsg::Loaded>(msg.value)) << what(r);
      EXPECT_EQ(std::get<AccountMsg::Loaded>(msg.value).data.session, stored) << what(r);
    }
  }
}

// The stand-in itself, answering as the real servers do, without canned replies.
TEST_F(RealRefresh, TheStandInEndsSessionsAsTheRealServersDo) {
  const Json users = Json::array({Json{{"email", "ann@example.com"}, {"password", "Secret-pass-1"}}});
  // Signs in for real, so the service knows the tokens, then sets the expiry to 0 on the client's
  // side only. The load that follows therefore has to refresh with a valid token, and what the
  // service has done to the account since decides the outcome.
  auto signed_in = [&] {
    auto s = sign_in_with_password("ann@example.com", "Secret-pass-1");
    EXPECT_TRUE(s.ok()) << s.error().message;
    s->expires_at = 0;
    return *s;
  };
  auto load = [](const Auth& s) { return load_account_data(s, false); };
  // The fallback text equals none of the sentences, so a load that doesn't end the session fails
  // the comparison and says so in its output.
  auto ended_with = [](const AccountMsg& m) {
    auto* again = std::get_if<AccountMsg::SignInAgain>(&m.value);
    return again ? again->text : std::string("(not signed out)");
  };

  // Each reason needs its own reset and sign-in, because the round before ended its session. The
  // service words the three refusals differently, but the user reads the same sentence.
  for (const char* why : {"expired", "inactivity", "newer_login"}) {
    service().reset(Json{{"users", users}});
    const Auth s = signed_in();
    service().control(Json{{"end_sessions", Json{{"ann@example.com", why}}}});
    EXPECT_EQ(ended_with(load(s)), kSignIn) << why;
  }
  service().reset(Json{{"users", users}});
  Auth s = signed_in();
  // The ban comes after the sign-in, so it has to reach an account that already holds tokens. The
  // refresh reports it first, then a new sign-in with the right password is refused with the same
  // sentence.
  service().control(Json{{"users", Json::array({Json{{"email", "ann@example.com"}, {"banned", true}}})}});
  EXPECT_EQ(ended_with(load(s)), kBlocked);
  EXPECT_EQ(sign_in_with_password("ann@example.com", "Secret-pass-1").error().message, kBlocked);

  service().reset(Json{{"users", users}});
  // A refresh token the service never issued and an empty one both end the session, so neither is
  // treated as a passing fault that would keep the user signed in.
  EXPECT_EQ(ended_with(load(Auth{"at-x", "foreign-token", 0, "ann@example.com"})), kSignIn);
  EXPECT_EQ(ended_with(load(Auth{"at-x", "", 0, "ann@example.com"})), kSignIn);
  s = signed_in();
  // Deleting the user has to invalidate both tokens: the load fails on the refresh token, and the
  // direct call after it fails on the access token.
  service().control(Json{{"delete_users", Json::array({"ann@example.com"})}});
  EXPECT_EQ(ended_with(load(s)), kSignIn);
  EXPECT_EQ(api_get("/auth/v1/user", s.access_token).error().message, kSignIn);

  // An access token past its end: the REST side refuses it, a refresh still works.
  service().reset(Json{{"users", users}, {"expires_in", 0}});
  s = signed_in();
  // The refusal matters for the next line too: had the service accepted this call, the session
  // would be over and the load could not refresh it.
  EXPECT_EQ(api_post("/rest/v1/rpc/end_session", s.access_token, Json::object()).error().message, kSignIn);
  EXPECT_TRUE(std::holds_alternative<AccountMsg::Loaded>(load(s).value));
}

// The checks run from the rules for passwords to the switches that refuse a request whatever its
// password. Each reset drops the rules set before it, so only one group is in force at a time.
TEST_F(RealRefresh, TheStandInRefusesSignUpsAndMailsAsTheRealServersDo) {
  // Returns a text for success as well, so accepted and refused sign-ups can be compared in the
  // same way.
  auto sign_up_says = [](const std::string& password) {
    auto r = sign_up("ann@example.com", password, "Ann", "Lee");
    return r ? std::string("(accepted)") : r.error().message;
  };
  service().reset(Json{{"min_password", 10}, {"password_characters", true}, {"pwned_passwords", Json::array({"Password123"})}});
  // This password has 8 characters against the minimum of 10 set above, so the length rule refuses
  // it.
  EXPECT_EQ(sign_up_says("Abcdefg1"), kShort);
  // Eleven characters pass the length rule, but they are all lower-case, so the character rule
  // refuses them.
  EXPECT_EQ(sign_up_says("abcdefghijk"), "Choose a stronger password: mix lower-case and upper-case letters, digits and symbols.");
  // Eleven characters with both cases and digits pass the first two rules, which leaves the list
  // of leaked passwords to refuse it.
  EXPECT_EQ(sign_up_says("Password123"), "This password has leaked from another site. Choose a different one.");
  // Thirteen characters of all four kinds that aren't on the list show that the rules don't simply
  // refuse everything.
  EXPECT_EQ(sign_up_says("Good-Passw0rd"), "(accepted)");

  service().reset(Json{{"email_provider_disabled", true}});
  EXPECT_EQ(sign_up_says("Good-Passw0rd"), "Signing in with email is turned off right now.");
  // No such user exists after the reset, so this sentence also shows that the switch is tested
  // before the password. Otherwise the answer would be about a wrong email or password.
  EXPECT_EQ(sign_in_with_password("ann@example.com", "x").error().message,
            "Signing in with email is turned off right now.");
  // Only the team address may receive mail, so both calls that would send one to another address
  // are refused alike.
  service().reset(Json{{"authorized_emails", Json::array({"team@example.com"})}});
  EXPECT_EQ(sign_up_says("Good-Passw0rd"), "This email address can't be used here. Try another one.");
  EXPECT_EQ(resend_confirmation("ann@example.com").error().message,
            "This email address can't be used here. Try another one.");
  service().reset(Json{{"captcha", true}});
  // As above, the account is unknown and the password wrong, yet the captcha refusal is what comes
  // back.
  EXPECT_EQ(sign_in_with_password("ann@example.com", "x").error().message, "The security check failed. Try again.");
}

}  // namespace
}  // namespace trelvo
