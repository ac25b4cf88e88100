/*
 * Drives the account jobs from start to end against a local fake account service and checks the
 * messages they post, the requests they send, and what they leave on disk and in the log. The
 * fixture gives each test a reset service and a cleared home folder. A test then starts a job
 * through run(), which collects its messages until the channel ends, and unpacks them with as().
 * The service, its client configuration, the home folder and the log are shared by the whole
 * program, so a test that changes the configuration relies on the next SetUp to put it back. Log
 * checks that count lines must first note where the log stood.
 */
#include "account/jobs.h"

#include <gtest/gtest.h>

#include "account/device.h"
#include "account/link.h"
#include "account/session.h"
#include "core/store.h"
#include "support.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using testing::service;

const char* kRelayKey = "x3Xp5QY2gO3iqp1wW8T3m1Jc6bKXh3k0FQ4wMZQ9c3A=";

// Builds the server list as the configuration row holds it. With with_relays false each key is
// still there but the relay list is empty, which fetch_network_config must report as unavailable
// rather than as a list with nothing in it.
Json network_value(bool with_relays = true) {
  Json relays = Json::array();
  if (with_relays)
    relays.push_back(Json{{"label", "Frankfurt"}, {"region", "eu-west"}, {"endpoint", "10.0.0.1:51820"},
                          {"server_public", kRelayKey}});
  return Json{{"version", 3},
              {"updated", "today"},
              {"regions", Json::array({Json{{"id", "eu-west"}, {"name", "Europe West"}}})},
              {"games", Json::array()},
              {"relays", relays}};
}

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // service that did not start.
    ASSERT_TRUE(service().ready());
    service().reset(Json{{"users", Json::array({Json{{"email", "ann@example.com"}, {"password", "secret-pass-1"}}})},
                         {"network", network_value()},
                         {"links", Json{{"discord_url", "https://discord.invalid/x"}, {"site_url", "https://site.invalid"}}}});
    service().use();
    testing::clear_home();
    forget_session_rotations();
  }

  // Runs one job body on its own thread and returns every message it posted.
  template <class F>
  std::vector<AccountMsg> run(F&& body) {
    // The job's closure takes the sender with it, so nothing in this function keeps the channel
    // open while the loop below waits for it to end. A sender left here would make each call last
    // until the receive time-out.
    auto [tx, rx] = make_channel<UiMsg>();
    EXPECT_TRUE(spawn_job([tx = std::move(tx), body = std::forward<F>(body)]() mutable { body(tx); }));
    std::vector<AccountMsg> out;
    // The 30 seconds apply to each receive, not to the whole job. A job that hangs therefore shows
    // up as too few messages, and std::get throws if a message is not an account message.
    UiMsg m;
    while (rx.recv_timeout(30s, m) == RecvStatus::Ok) out.push_back(std::get<UiMsg::Account>(std::move(m.value)));
    return out;
  }

  // The paths include the query string, in the order the service lists them. The control calls
  // made by the tests do not appear: the sign-up test sends one to /__control and still expects a
  // single path.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : service().requests()) out.push_back(r["path"]);
    return out;
  }
};

// A message of another kind throws, which fails the test.
template <class V>
const V& as(const AccountMsg& m) {
  return std::get<V>(m.value);
}

// Used both as the expected request paths and as the paths of overrides, so a change to the
// client's query has to be made here for both uses.
const std::string kNetworkPath = "/rest/v1/app_config?key=eq.network&select=value";
const std::string kLinksPath = "/rest/v1/app_config?key=eq.links&select=value";

TEST_F(Jobs, SignInLoadsNetworkAndLinksInThreeRequests) {
  auto msgs = run([](JobSender tx) { sign_in_job(tx, "ann@example.com", "secret-pass-1"); });
  ASSERT_EQ(msgs.size(), 1u);
  const auto& data = as<AccountMsg::Loaded>(msgs[0]).data;
  EXPECT_TRUE(data.signed_in_now);
  EXPECT_EQ(data.session.email, "ann@example.com");
  ASSERT_TRUE(data.network.has_value());
  EXPECT_EQ(data.network->relays.at(0).label, "Frankfurt");
  EXPECT_EQ(data.links, (Links{"https://discord.invalid/x", "https://site.invalid"}));
  // Comparing the whole list pins the number and the order of the requests: the password grant
  // first, then the server list, then the links.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/auth/v1/token?grant_type=password", kNetworkPath, kLinksPath}));

  // A wrong password is a normal outcome: it gives one Failed message with a sentence for the
  // user, and no Loaded message.
  msgs = run([](JobSender tx) { sign_in_job(tx, "ann@example.com", "wrong"); });
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(as<AccountMsg::Failed>(msgs[0]).text, "Wrong email or password.");
}

TEST_F(Jobs, LoadOfASessionThatCannotBeRefreshed) {
  // An expiry of 0 lies far in the past, so the job has to refresh before it can load. The service
  // does not know this refresh token, and the single path below shows that the job stops there
  // without asking for the configuration.
  Auth stale{"at-x", "rt-unknown", 0, "ann@example.com"};
  auto msgs = run([stale](JobSender tx) { load_account_data_job(tx, stale, false); });
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(as<AccountMsg::SignInAgain>(msgs[0]).text, "Please sign in again.");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/auth/v1/token?grant_type=refresh_token"}));
}

TEST_F(Jobs, LoadWithoutConnectionKeepsTheSession) {
  // Port 1 on loopback normally has no listener, so the connection is refused at once; the two
  // seconds only bound the wait if it is not.
  set_service_config(ServiceConfig{"https://127.0.0.1:1", "test-key", "", 2s});
  Auth stale{"at-x", "rt-x", 0, "ann@example.com"};
  auto msgs = run([stale](JobSender tx) { load_account_data_job(tx, stale, false); });
  ASSERT_EQ(msgs.size(), 1u);
  const auto& data = as<AccountMsg::Loaded>(msgs[0]).data;
  // Being offline says nothing about whether the session is still good, so it comes back unchanged
  // with no network and empty links. Compare the test above, where the service itself turns the
  // refresh down and the user has to sign in again.
  EXPECT_EQ(data.session, stale);
  EXPECT_FALSE(data.network.has_value());
  EXPECT_EQ(data.links, Links{});
  EXPECT_FALSE(data.signed_in_now);
  // The result is Loaded and not Failed, so the reason for the absent server list is looked for in
  // the log.
  EXPECT_NE(testing::log_text().find(
                "server list: You're not connected to the internet. Check your connection and try again."),
            std::string::npos);
}

TEST_F(Jobs, ConfigurationRowsOfTheWrongShape) {
  const std::string unavailable = "Our server list isn't available right now. Try again in a minute.";
  // Three different faults must give the same sentence: a list without relays, a version that is a
  // string in a row without the other keys, and a reply that is an object where an array of rows
  // is expected.
  service().control(Json{{"network", network_value(false)}});
  EXPECT_EQ(fetch_network_config().error().message, unavailable);
  service().control(Json{{"network", Json{{"version", "3"}}}});
  EXPECT_EQ(fetch_network_config().error().message, unavailable);
  service().control(Json{{"overrides", Json::array({Json{{"path", kNetworkPath}, {"status", 200}, {"body", "{}"}},
                                                    Json{{"path", kLinksPath}, {"status", 200}, {"body", "[]"}}})}});
  EXPECT_EQ(fetch_network_config().error().message, unavailable);
  // Links are optional: an empty row list gives empty links and no error, while an unusable server
  // list is an error.
  EXPECT_EQ(fetch_links(), Links{});

  // Each link is read on its own. A key that is absent, null or of the wrong type leaves its field
  // empty, and an unknown key such as "extra" is ignored.
  const std::pair<const char*, Links> links[] = {
      {R"({"discord_url":"https://d"})", Links{"https://d", ""}},
      {R"({"site_url":"https://s","extra":1})", Links{"", "https://s"}},
      {R"({"site_url":null})", Links{}},
      {R"({"discord_url":5})", Links{}},
  };
  for (const auto& [value, want] : links) {
    // This has to be a reset and not a plain control call: the override for kLinksPath set above
    // must be gone, or the service would go on answering "[]" whatever value is stored.
    service().reset(Json{{"links", json_parse(value).value()}});
    EXPECT_EQ(fetch_links(), want) << value;
  }
}

TEST_F(Jobs, SignUpResetAndResendMessages) {
  // When the service wants the address confirmed there is no session yet, so the job ends after
  // its one request and does not try to load the configuration.
  service().control(Json{{"confirm_signup", true}});
  auto msgs = run([](JobSender tx) { sign_up_job(tx, "new@example.com", "long-enough", "A", "B"); });
  ASSERT_EQ(msgs.size(), 1u);
  as<AccountMsg::ConfirmEmail>(msgs[0]);
  EXPECT_EQ(paths().size(), 1u);

  // Without confirmation the same job goes on like a sign-in and ends with Loaded.
  service().control(Json{{"confirm_signup", false}});
  msgs = run([](JobSender tx) { sign_up_job(tx, "direct@example.com", "long-enough", "A", "B"); });
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(as<AccountMsg::Loaded>(msgs[0]).data.signed_in_now);
  msgs = run([](JobSender tx) { sign_up_job(tx, "x@example.com", "short", "A", "B"); });
  EXPECT_EQ(as<AccountMsg::Failed>(msgs.at(0)).text, "Choose a longer password (at least 8 characters).");

  // The same sentence is expected for a known address and, further down, for an unknown one with
  // the server failing, so the reply never tells whether an account exists.
  const std::string reset = "If this email has an account, we sent a link to reset the password.";
  msgs = run([](JobSender tx) { password_reset_job(tx, "ann@example.com"); });
  EXPECT_EQ(as<AccountMsg::Notice>(msgs.at(0)).text, reset);
  // The short path has to cover the resend request, since that one fails until the overrides are
  // emptied. Resending does report the server's failure, unlike the password reset just before it.
  service().control(Json{{"overrides", Json::array({Json{{"path", "/auth/v1/re"}, {"status", 500}}})}});
  msgs = run([](JobSender tx) { password_reset_job(tx, "nobody@example.com"); });
  EXPECT_EQ(as<AccountMsg::Notice>(msgs.at(0)).text, reset);
  msgs = run([](JobSender tx) { resend_confirmation_job(tx, "ann@example.com"); });
  EXPECT_EQ(as<AccountMsg::Failed>(msgs.at(0)).text, "Our server isn't answering right now. Try again in a minute.");
  service().control(Json{{"overrides", Json::array()}});
  msgs = run([](JobSender tx) { resend_confirmation_job(tx, "ann@example.com"); });
  EXPECT_EQ(as<AccountMsg::Notice>(msgs.at(0)).text, "We sent it again.");
}

// The window hands its link job the hand-over file it took.
void finish_pending_link(JobSender tx) { finish_link_sign_in_job(tx, take_pending_document().value()); }

TEST_F(Jobs, WithoutAServiceEveryAccountActionSaysSo) {
  // Names under .invalid never resolve, so no action can reach a service. Each one must still post
  // exactly one Failed message, and it must be the sentence about the build, not the one about the
  // internet connection.
  set_service_config(ServiceConfig{"https://account.trelvohq.invalid", "", "", 5000ms});
  const std::vector<std::function<void(JobSender)>> actions = {
      [](JobSender tx) { sign_in_job(tx, "ann@example.com", "secret-pass-1"); },
      [](JobSender tx) { sign_up_job(tx, "new@example.com", "long-enough", "A", "B"); },
      [](JobSender tx) { password_reset_job(tx, "ann@example.com"); },
      [](JobSender tx) { resend_confirmation_job(tx, "ann@example.com"); },
      [](JobSender tx) {
        // The link action needs its hand-over file first. handle_sign_in_link writes it, and
        // finish_pending_link takes it with value(), which would throw if there were none.
        handle_sign_in_link("trelvohq://auth#access_token=A&refresh_token=R");
        finish_pending_link(tx);
      },
  };
  for (std::size_t i = 0; i < actions.size(); ++i) {
    auto msgs = run(actions[i]);
    ASSERT_EQ(msgs.size(), 1u) << i;
    EXPECT_EQ(as<AccountMsg::Failed>(msgs[0]).text, "No account service is configured for this build.") << i;
  }
}

TEST_F(Jobs, SignInLinkBecomesAStoredSession) {
  // An error link travels the same way as a good one: the handler stores a sentence in the
  // hand-over file, and the job posts it as Failed.
  handle_sign_in_link("trelvohq://auth#error=access_denied&error_description=Email+link+is+invalid+or+has+expired");
  auto msgs = run(finish_pending_link);
  EXPECT_EQ(as<AccountMsg::Failed>(msgs.at(0)).text,
            "This confirmation link has expired or was already used. Sign in with your email and password.");

  // Without this mark the job would post a LinkQuestion instead of Loaded, as the "no mail sent"
  // case further down shows.
  mark_link_asked("ann@example.com");
  Json tokens = service().issue("ann@example.com");
  handle_sign_in_link("trelvohq://auth?type=signup#access_token=" + tokens["access_token"].get<std::string>() +
                      "&refresh_token=" + tokens["refresh_token"].get<std::string>() + "&expires_in=3600");
  msgs = run(finish_pending_link);
  ASSERT_EQ(msgs.size(), 1u);
  const auto& data = as<AccountMsg::Loaded>(msgs[0]).data;
  EXPECT_TRUE(data.signed_in_now);
  EXPECT_EQ(data.session.email, "ann@example.com");
  save_session(data.session);  // what the window does with the result
  // The session must survive the round trip through the file with every compared field intact, or
  // the next start would not find the same sign-in.
  EXPECT_EQ(load_session(), data.session);
  EXPECT_FALSE(pending_login_exists());
}

// Any web page can open a link. It is taken unasked only when the service says its token
// belongs to the address this window's mail went to; the token's own payload is not believed.
TEST_F(Jobs, ALinkIsTakenUnaskedOnlyForTheAddressTheMailWentTo) {
  service().control(Json{{"users", Json::array({Json{{"email", "mallory@evil.example"}, {"password", "p"}}})}});
  const auto now = static_cast<std::int64_t>(unix_now());
  // Writes the mark directly instead of calling mark_link_asked, so that a case can choose its
  // age. A failed ASSERT in here leaves only the lambda, not the test.
  auto mark = [&](const std::string& email, std::int64_t age) {
    ASSERT_TRUE(store_save_value(link_asked_path(), Json{{"sent_at", now - age}, {"email", email}}).ok());
  };
  // The account is the one the service issues the token for, and claims is the address written
  // into the token's payload instead, if not empty. When taken is false the job must ask with a
  // LinkQuestion, not fail.
  struct Case {
    const char* what;
    std::function<void()> set_up;
    std::string account, claims;
    bool taken;
  };
  const Case cases[] = {
      {"the mail's own link", [&] { mark("ann@example.com", 10); }, "ann@example.com", "", true},
      {"the address as typed, in another case", [&] { mark(" Ann@Example.COM ", 10); }, "ann@example.com", "", true},
      {"another account's link", [&] { mark("ann@example.com", 10); }, "mallory@evil.example", "", false},
      {"a payload that claims the asked address", [&] { mark("ann@example.com", 10); }, "mallory@evil.example",
       "ann@example.com", false},
      {"no mail sent", [] {}, "ann@example.com", "", false},
      {"a mail sent two hours ago", [&] { mark("ann@example.com", 7200); }, "ann@example.com", "", false},
      {"a mark without an address", [&] {
         ASSERT_TRUE(store_save_value(link_asked_path(), Json{{"sent_at", now}}).ok());
       }, "ann@example.com", "", false},
  };
  for (const Case& c : cases) {
    // A link that is only asked about leaves its mark in place, so each case has to start by
    // removing the one before it.
    std::filesystem::remove(link_asked_path());
    c.set_up();
    // The "no mail sent" case has no mark at all, so the check further down compares with this
    // value instead of demanding that a mark exists.
    const bool had_mark = std::filesystem::exists(link_asked_path());
    const Json tokens = service().issue(c.account, c.claims);
    const Json link{{"access_token", tokens["access_token"]}, {"refresh_token", tokens["refresh_token"]},
                    {"expires_in", 3600}};
    auto msgs = run([link](JobSender tx) { finish_link_sign_in_job(tx, link); });
    ASSERT_EQ(msgs.size(), 1u) << c.what;
    // Both halves are needed. A Failed message is neither Loaded nor LinkQuestion, so it fails one
    // half or the other whichever way taken is set.
    ASSERT_TRUE(std::holds_alternative<AccountMsg::Loaded>(msgs[0].value) == c.taken &&
                std::holds_alternative<AccountMsg::LinkQuestion>(msgs[0].value) == !c.taken)
        << c.what << ": " << (c.taken ? "not taken" : "not asked about") << " (message " << msgs[0].value.index() << ")";
    if (c.taken) {
      const auto& data = as<AccountMsg::Loaded>(msgs[0]).data;
      EXPECT_EQ(data.session.email, c.account) << c.what;
      EXPECT_TRUE(data.signed_in_now) << c.what;
      EXPECT_FALSE(std::filesystem::exists(link_asked_path())) << c.what << ": the mark goes with its link";
    } else {
      // The question carries the session with its tokens, so the sign-in can go on with them once
      // the user agrees. Its email has to be the service's answer, because that is the name the
      // user decides by.
      const Auth& asked = as<AccountMsg::LinkQuestion>(msgs[0]).session;
      EXPECT_EQ(asked.email, c.account) << c.what << ": the service's account is the one named";
      EXPECT_EQ(asked.access_token, tokens["access_token"]) << c.what;
      EXPECT_EQ(std::filesystem::exists(link_asked_path()), had_mark) << c.what << ": the mail's own link may still come";
    }
  }
  EXPECT_EQ(testing::log_text().find(service().issue("ann@example.com")["access_token"].get<std::string>()),
            std::string::npos);
}

// A link whose account cannot be looked up names nobody to ask about: it is refused.
TEST_F(Jobs, ALinkWhoseAccountIsNotKnownIsRefused) {
  // The mark is set so that the refusals below come from the account lookup and not from a missing
  // mark.
  mark_link_asked("ann@example.com");
  const Json unknown{{"access_token", "at-unknown"}, {"refresh_token", "r"}, {"expires_in", 3600}};
  auto msgs = run([unknown](JobSender tx) { finish_link_sign_in_job(tx, unknown); });
  EXPECT_EQ(as<AccountMsg::Failed>(msgs.at(0)).text, "Please sign in again.");

  const Json tokens = service().issue("ann@example.com");
  const Json link{{"access_token", tokens["access_token"]}, {"expires_in", 3600}};
  // The lookup succeeds here but its reply has no email. With no address there is nothing to
  // compare with the mark or to show in a question, so the link is refused with the general
  // sentence.
  service().control(Json{{"overrides", Json::array({Json{{"path", "/auth/v1/user"}, {"status", 200},
                                                         {"body", R"({"id":"u-1","aud":"authenticated"})"}}})}});
  msgs = run([link](JobSender tx) { finish_link_sign_in_job(tx, link); });
  EXPECT_EQ(as<AccountMsg::Failed>(msgs.at(0)).text, kLinkDidNotWork);
  // A 503 is a passing condition and gets the sentence that asks for another try. This list takes
  // the place of the override above for the same path.
  service().control(Json{{"overrides", Json::array({Json{{"path", "/auth/v1/user"}, {"status", 503}}})}});
  msgs = run([link](JobSender tx) { finish_link_sign_in_job(tx, link); });
  EXPECT_EQ(as<AccountMsg::Failed>(msgs.at(0)).text, "Our server isn't answering right now. Try again in a minute.");
  // Checked after all three refusals: none of them may use up the mark.
  EXPECT_TRUE(std::filesystem::exists(link_asked_path())) << "the mail's own link may still come";
  const std::string log = testing::log_text();
  EXPECT_EQ(log.find(tokens["access_token"].get<std::string>()), std::string::npos);
  EXPECT_EQ(log.find("at-unknown"), std::string::npos);
}

TEST_F(Jobs, ConnectJobPostsTheSessionItUsed) {
  auto signed_in = sign_in_with_password("ann@example.com", "secret-pass-1");
  ASSERT_TRUE(signed_in.ok());
  Auth near_end = *signed_in;
  // Only 30 seconds of life are left, which the job must treat as due for a refresh. The changed
  // refresh token in its result shows that it did so before connecting.
  near_end.expires_at = unix_now() + 30;
  Network net = network_from_value(network_value()).value();
  SessionWait w;
  // Replaces the check of the relay with a fixed good answer, so the job can finish its wait
  // although no relay is running.
  w.probe = [](const WgConf&, const SocketAddrV4&, std::chrono::milliseconds) -> Result<double> { return 3.0; };
  auto msgs = run([near_end, net, w](JobSender tx) { start_session_job(tx, near_end, net, w); });
  ASSERT_EQ(msgs.size(), 1u);
  const auto& started = as<AccountMsg::SessionStarted>(msgs[0]);
  EXPECT_NE(started.session.refresh_token, near_end.refresh_token);  // refreshed on the way
  ASSERT_TRUE(started.outcome.ok()) << started.outcome.error().message;
  EXPECT_EQ(started.outcome->relays.size(), 1u);

  // The log-out job ends the session and posts nothing, also when the call fails.
  msgs = run([s = started.session](JobSender) { end_session_job(s); });
  // The reference started pointed into the old messages, which the assignment above has replaced,
  // so it must not be used from here on. The job got its own copy of the session for that reason.
  EXPECT_TRUE(msgs.empty());
  EXPECT_EQ(paths().back(), "/rest/v1/rpc/end_session");
  // The service does not know this session's tokens, so the call fails, and the job must stay
  // silent about that too.
  msgs = run([](JobSender) { end_session_job(Auth{"at-x", "rt-x", 0, "e"}); });
  EXPECT_TRUE(msgs.empty());
}

// Stands alone: it signs in, then damages every account document with the real
// secrets inside, so each loader has a warning to write.
TEST_F(Jobs, NoSecretReachesTheLog) {
  // The log holds more than this test's lines, so the warnings are counted only in the part added
  // after this point.
  const std::size_t log_before = testing::log_text().size();
  auto msgs = run([](JobSender tx) { sign_in_job(tx, "ann@example.com", "secret-pass-1"); });
  const Auth s = as<AccountMsg::Loaded>(msgs.at(0)).data.session;
  const DeviceKeyPair key = load_or_create_device_key();
  // A raw line feed is not allowed inside a JSON string, so the first text stops the parser in the
  // middle of a secret. The second ends inside one. A parser message that quoted its surroundings
  // would give the token away in either case.
  const std::string damaged[] = {
      // account.json: a raw line break inside the token, then cut off inside the refresh token
      "{\"access_token\": \"" + s.access_token + "\n\", \"refresh_token\": \"" + s.refresh_token + "\"}",
      "{\"access_token\": \"" + s.access_token + "\", \"refresh_token\": \"" + s.refresh_token,
  };
  for (const auto& text : damaged) {
    ASSERT_TRUE(write_file_atomic(session_path(), text).ok());
    EXPECT_FALSE(load_session());
  }
  // The text is cut off right after the private key. The loader must warn and hand back a new
  // pair, whose key is then searched for in the log as well.
  ASSERT_TRUE(write_file_atomic(device_key_path(), "{\"private\": \"" + key.private_key).ok());
  const DeviceKeyPair replaced = load_or_create_device_key();
  ASSERT_TRUE(write_file_atomic(pending_login_path(), "{\"access_token\": \"" + s.access_token + "\",,}").ok());
  EXPECT_FALSE(take_pending_login());
  const std::string log = testing::log_text();
  const std::string added = log.substr(log_before);
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = added.find("could not parse", at)) != std::string::npos; ++at) ++warnings;
  // Two damaged session files, one device key and one hand-over file make four. The count proves
  // that every loader did write its warning, without which the search for secrets below would show
  // little.
  EXPECT_EQ(warnings, 4u) << added;
  // This searches the whole log, not just the added part. The bare prefixes also catch an excerpt
  // that holds only the start of a token spelled like at-x.
  for (const std::string& secret : {std::string("secret-pass-1"), s.access_token, s.refresh_token, key.private_key,
                                    replaced.private_key, std::string("at-"), std::string("rt-")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace trelvo
