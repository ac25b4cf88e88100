#include "account/session.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "account/service.h"
#include "core/home.h"
#include "core/store.h"
#include "support.h"

namespace trelvo {
namespace {

using testing::service;

constexpr std::uint64_t kNow = 1'800'000'000;
// Counts 366 days to the year, giving 316'224'000 seconds, the longest lifetime that the token
// cases below expect to be granted.
constexpr std::uint64_t kTenYears = 10ull * 366 * 24 * 3600;

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service().ready());
    service().reset(Json{{"users", Json::array({Json{{"email", "ann@example.com"}, {"password", "  pass word "}}})}});
    service().use();
    testing::clear_home();
    testing::fix_clock(kNow);
    // Rotations are remembered outside the Auth objects, so those of an earlier test would
    // otherwise still count in this one.
    forget_session_rotations();
  }
  void TearDown() override { testing::reset_clock(); }

  // A session whose refresh token the stand-in accepts, ending at `expires_at`.
  Auth live_session(std::uint64_t expires_at) {
    auto s = sign_in_with_password("ann@example.com", "  pass word ");
    EXPECT_TRUE(s.ok());
    s->expires_at = expires_at;
    return *s;
  }
  std::size_t count_requests(const std::string& prefix) {
    std::size_t n = 0;
    // rfind(prefix, 0) can match only at position 0, so this is a starts-with test, and the bool
    // adds 0 or 1. A short prefix such as "/auth/v1/token" therefore counts sign-ins and refreshes
    // together.
    for (const auto& r : service().requests()) n += r["path"].get<std::string>().rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(Session, SignInSendsTrimmedEmailAndTheExactPassword) {
  // The email is wrapped in a no-break space, a tab and an ideographic space, so trimming only
  // ASCII blanks would not be enough. The password's own outer spaces must survive.
  auto s = sign_in_with_password(" \u00a0ann@example.com\t\u3000", "  pass word ");
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->email, "ann@example.com");
  EXPECT_EQ(s->expires_at, kNow + 3600);
  EXPECT_EQ(s->access_token.rfind("at-", 0), 0u);
  auto reqs = service().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/auth/v1/token?grant_type=password");
  EXPECT_EQ(json_parse(reqs[0]["body"].get<std::string>()).value(),
            Json({{"email", "ann@example.com"}, {"password", "  pass word "}}));
  // The same password without its outer spaces is a different one, which is why it must never be
  // trimmed before sending.
  EXPECT_EQ(sign_in_with_password("ann@example.com", "pass word").error().message, "Wrong email or password.");
  // Nothing is stored by the sign-in itself.
  EXPECT_FALSE(load_session());
}

TEST_F(Session, TokenRepliesBecomeSessions) {
  struct Case {
    const char* reply;
    std::optional<std::uint64_t> expires_at;
    const char* email;
  };
  // A lifetime of 0 is taken as given, while a missing or negative one falls back to 3600 s;
  // numbers written as "3600" or 3600.0 count too. Of the two huge values, the first plus kNow
  // would wrap to kNow - 1. The second would still fit in 64 bits, so the cap has to apply to the
  // lifetime and not just to an overflowing sum. An email that is absent or not a string gives way
  // to the typed one.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":120,"user":{"email":"x@y.z"}})", kNow + 120, "x@y.z"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":0})", kNow, "typed@e.mail"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})", kNow + 3600, "typed@e.mail"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600.0})", kNow + 3600, "typed@e.mail"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":-5,"user":{"email":7}})", kNow + 3600, "typed@e.mail"},
      {R"({"access_token":"a","refresh_token":"r"})", kNow + 3600, "typed@e.mail"},
      // a lifetime that would wrap the clock around is held at ten years
      {R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615})", kNow + kTenYears, "typed@e.mail"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":18446744000000000000})", kNow + kTenYears, "typed@e.mail"},
      {R"({"access_token":"a"})", std::nullopt, ""},
      {R"({"access_token":"a","refresh_token":null})", std::nullopt, ""},
      {R"(["a","r"])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto s = session_from_token_reply(json_parse(c.reply).value(), "typed@e.mail");
    ASSERT_EQ(s.has_value(), c.expires_at.has_value()) << c.reply;
    // Both sides are empty here, as the assertion above ends the test on a mismatch; past this
    // line both may be dereferenced.
    if (!s) continue;
    EXPECT_EQ(s->expires_at, *c.expires_at) << c.reply;
    EXPECT_EQ(s->email, c.email) << c.reply;
  }
}

TEST_F(Session, RefreshRunsWhenSixtySecondsOrLessAreLeft) {
  Auth s = live_session(kNow + 61);
  // The refresh changes its argument in place, so a copy is needed to show that with 61 s left
  // nothing was touched.
  const Auth before = s;
  ASSERT_TRUE(refresh_session_if_needed(s).ok());
  EXPECT_EQ(s, before);
  EXPECT_EQ(count_requests("/auth/v1/token?grant_type=refresh_token"), 0u);

  // One second less crosses the limit. The refresh token is still unspent, because the call above
  // sent nothing.
  s.expires_at = kNow + 60;
  ASSERT_TRUE(refresh_session_if_needed(s).ok());
  EXPECT_NE(s.refresh_token, before.refresh_token);
  EXPECT_EQ(s.email, "ann@example.com");
  EXPECT_EQ(s.expires_at, kNow + 3600);
  EXPECT_EQ(load_session(), s);  // the refresh stores the new session itself
  struct stat st {};
  ASSERT_EQ(stat(session_path().c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds both tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Session, FailedRefreshKeepsTheSession) {
  Auth gone{"at-x", "rt-unknown", kNow - 5, "ann@example.com"};
  Auth s = gone;
  EXPECT_EQ(refresh_session_if_needed(s).error().message, "Please sign in again.");
  EXPECT_EQ(s, gone);
  // A reply without tokens also ends the session; a server error does not.
  Auth t = live_session(kNow);
  const Auth before = t;
  // Each override serves one call, so the first refresh gets the empty object and the second the
  // 502. The path stops at "refresh" and still has to catch the longer grant_type=refresh_token.
  service().control(Json{{"overrides", Json::array({Json{{"path", "/auth/v1/token?grant_type=refresh"},
                                                         {"status", 200}, {"body", "{}"}, {"times", 1}},
                                                    Json{{"path", "/auth/v1/token?grant_type=refresh"},
                                                         {"status", 502}, {"body", ""}, {"times", 1}}})}});
  EXPECT_EQ(refresh_session_if_needed(t).error().message, "Please sign in again.");
  EXPECT_EQ(refresh_session_if_needed(t).error().message,
            "Our server isn't answering right now. Try again in a minute.");
  // The unchanged session is what lets a caller try again with the same refresh token once the
  // server is back.
  EXPECT_EQ(t, before);
  EXPECT_FALSE(load_session());
}

TEST_F(Session, CallRpcRefreshesFirstAndSendsNothingWhenThatFails) {
  Auth s = live_session(kNow + 10);
  auto r = call_rpc(s, "end_session", Json{{"p_public_key", "k"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto reqs = service().requests();
  // Sign-in, refresh and the call itself, in that order; 10 s left is within the 60 s limit, so
  // the refresh comes before the call.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1]["path"], "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(reqs[2]["path"], "/rest/v1/rpc/end_session");
  // s is read after call_rpc has replaced its tokens, so this is the refreshed access token.
  EXPECT_EQ(reqs[2]["headers"]["authorization"], "Bearer " + s.access_token);

  Auth dead{"at-x", "rt-unknown", kNow, "ann@example.com"};
  EXPECT_EQ(call_rpc(dead, "end_session", Json::object()).error().message, "Please sign in again.");
  EXPECT_EQ(service().requests().size(), 4u);  // only the refresh went out
}

// Two jobs holding copies of one session refresh the same single-use token.
TEST_F(Session, ConcurrentRefreshesShareOneRotation) {
  const Auth shared = live_session(kNow + 30);
  // Each thread works on its own copy and its own Status, so the only thing they share is what the
  // session code keeps. The results are read after both joins.
  Auth a = shared, b = shared;
  Status ra, rb;
  std::thread ta([&] { ra = refresh_session_if_needed(a); });
  std::thread tb([&] { rb = refresh_session_if_needed(b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.ok()) << ra.error().message;
  ASSERT_TRUE(rb.ok()) << rb.error().message;
  EXPECT_EQ(a, b);
  // Whichever thread comes second must take over the first one's result; sending the spent token
  // again would be a second request.
  EXPECT_EQ(count_requests("/auth/v1/token?grant_type=refresh_token"), 1u);

  // A later job with the old copy takes the newer session, and the old copy is never
  // written over the new one.
  Auth late = shared;
  ASSERT_TRUE(refresh_session_if_needed(late).ok());
  EXPECT_EQ(late, a);
  save_session(shared);
  EXPECT_EQ(load_session(), a);
  EXPECT_EQ(count_requests("/auth/v1/token?grant_type=refresh_token"), 1u);
}

// Past the ledger's 64 entries the oldest rotation is forgotten, never a recent one: every
// job copy from the last 64 refreshes still takes the newest session without spending its token.
TEST_F(Session, TheRotationLedgerDropsTheOldestEntry) {
  // 65 refreshes make 65 rotations, the one at index i leading away from copies[i]. With room for
  // 64, entry 0 drops out and 1 to 64 stay.
  Auth s = live_session(kNow);
  std::vector<Auth> copies;
  for (int i = 0; i < 65; ++i) {
    copies.push_back(s);
    ASSERT_TRUE(refresh_session_if_needed(s).ok()) << i;
    // Makes the session due again, or the next round would send nothing and add no rotation.
    s.expires_at = kNow;
  }
  // Only asked about, not refreshed: with its rotation forgotten, a refresh would send the spent
  // token.
  EXPECT_FALSE(session_was_rotated(copies[0]));
  const std::size_t sent = count_requests("/auth/v1/token");
  for (std::size_t i = 1; i < copies.size(); ++i) {
    ASSERT_TRUE(session_was_rotated(copies[i])) << i;
    ASSERT_TRUE(refresh_session_if_needed(copies[i]).ok()) << i;
    // copies[1] is 64 rotations behind and must still reach the newest token. Whole sessions are
    // not compared, because the expiry of s was set by hand after its last refresh.
    EXPECT_EQ(copies[i].refresh_token, s.refresh_token) << i;
  }
  EXPECT_EQ(count_requests("/auth/v1/token"), sent);
}

TEST_F(Session, RefreshThatKeepsTheRefreshTokenIsStored) {
  service().control(Json{{"rotate_refresh", false}});
  Auth s = live_session(kNow);
  const std::string token = s.refresh_token;
  ASSERT_TRUE(refresh_session_if_needed(s).ok());
  EXPECT_EQ(s.refresh_token, token);
  EXPECT_EQ(s.expires_at, kNow + 3600);
  EXPECT_EQ(load_session(), s);
  // The window stores what the job hands back, also after such a refresh.
  Auth later = s;
  later.expires_at = kNow;
  ASSERT_TRUE(refresh_session_if_needed(later).ok());
  // If a refresh with an unchanged token were remembered as a rotation, this save would be taken
  // for an old copy and skipped.
  save_session(later);
  EXPECT_EQ(load_session(), later);
  EXPECT_EQ(count_requests("/auth/v1/token?grant_type=refresh_token"), 2u);
}

TEST_F(Session, SignUpWithAndWithoutConfirmation) {
  auto direct = sign_up(" new@example.com ", "12345678", " Ann ", "Lee\n");
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  ASSERT_TRUE(std::holds_alternative<Auth>(*direct));
  EXPECT_EQ(std::get<Auth>(*direct).email, "new@example.com");
  auto reqs = service().requests();
  EXPECT_EQ(reqs.back()["path"], "/auth/v1/signup?redirect_to=trelvohq%3A%2F%2Fauth");
  EXPECT_EQ(json_parse(reqs.back()["body"].get<std::string>()).value(),
            Json({{"email", "new@example.com"},
                  {"password", "12345678"},
                  {"data", {{"first_name", "Ann"}, {"last_name", "Lee"}}}}));
  EXPECT_EQ(sign_up("new@example.com", "12345678", "", "").error().message,
            "This email already has an account. Try signing in.");

  service().control(Json{{"confirm_signup", true}});
  auto later = sign_up("wait@example.com", "1234567\u00e9", "", "");  // 8 characters, 9 bytes
  ASSERT_TRUE(later.ok()) << later.error().message;
  EXPECT_TRUE(std::holds_alternative<ConfirmationNeeded>(*later));

  const std::size_t sent = service().requests().size();
  // Six digits and one accented letter are 7 characters but 8 bytes, so a byte count would let
  // this password through. The unchanged request total shows that the length is checked before
  // anything is sent.
  EXPECT_EQ(sign_up("short@example.com", "123456\u00e9", "", "").error().message,
            "Choose a longer password (at least 8 characters).");
  EXPECT_EQ(service().requests().size(), sent);

  // Any accepted sign-up without tokens, an empty reply too, awaits confirmation.
  for (const char* body : {"", "[]", R"({"access_token":"a","id":"x"})"}) {
    // The last body has an access token but no refresh token, which is not enough for a session.
    service().control(Json{{"overrides", Json::array({Json{{"path", "/auth/v1/signup"}, {"status", 200}, {"body", body}}})}});
    auto r = sign_up("x@example.com", "12345678", "", "");
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().message;
    EXPECT_TRUE(std::holds_alternative<ConfirmationNeeded>(*r)) << body;
  }
}

TEST_F(Session, ResetAndResendMail) {
  ASSERT_TRUE(request_password_reset(" ann@example.com ").ok());
  ASSERT_TRUE(resend_confirmation("ann@example.com\n").ok());
  auto reqs = service().requests();
  // No sign-in comes before these calls, so the log starts with the reset. Only the resend carries
  // a redirect.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/auth/v1/recover");
  EXPECT_EQ(json_parse(reqs[0]["body"].get<std::string>()).value(), Json({{"email", "ann@example.com"}}));
  EXPECT_EQ(reqs[1]["path"], "/auth/v1/resend?redirect_to=trelvohq%3A%2F%2Fauth");
  EXPECT_EQ(json_parse(reqs[1]["body"].get<std::string>()).value(),
            Json({{"type", "signup"}, {"email", "ann@example.com"}}));
  service().control(Json{{"overrides", Json::array({Json{{"path", "/auth/v1/resend"}, {"status", 429},
                                                         {"body", R"({"error_code":"over_email_send_rate_limit"})"}}})}});
  EXPECT_EQ(resend_confirmation("ann@example.com").error().message, "Too many tries. Wait a minute and try again.");
}

TEST_F(Session, AccountFileRoundTripsAndRejectsBadForms) {
  // An expiry of 42 is long past, yet the session must load: reading the file does not judge
  // whether it is still valid.
  const Auth a{"at", "rt", 42, "e@x"};
  save_session(a);
  EXPECT_EQ(load_session(), a);
  auto raw = store_load_value(session_path());
  ASSERT_TRUE(raw);
  // Comparing the text also fixes the order of the members, which is not alphabetical.
  EXPECT_EQ(raw->dump(), R"({"access_token":"at","refresh_token":"rt","expires_at":42,"email":"e@x"})");
  // The file is read more strictly than a token reply: a number in quotes is refused here, as are
  // a negative expiry and a missing email.
  for (const char* bad : {R"({"access_token":"a","refresh_token":"r","expires_at":"42","email":"e"})",
                          R"({"access_token":"a","refresh_token":"r","expires_at":42})",
                          R"({"access_token":"a","refresh_token":"r","expires_at":-1,"email":"e"})", "not json"}) {
    ASSERT_TRUE(write_file_atomic(session_path(), bad).ok());
    EXPECT_FALSE(load_session()) << bad;
  }
  // The second call finds no file and must be harmless.
  delete_session();
  delete_session();
  EXPECT_FALSE(std::filesystem::exists(session_path()));
}

}  // namespace
}  // namespace trelvo
