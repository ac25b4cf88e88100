// The App's logic without a window: a fake engine link, a fake window and a hand-driven clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "account/auth.h"
#include "account/link.h"
#include "account/session.h"
#include "core/capture_log.h"
#include "core/temp_dir.h"
#include "core/home.h"
#include "core/store.h"
#include "platform/elevation.h"
#include "ui/actions.h"
#include "ui/home/home_state.h"
#include "ui/logic.h"
#include "ui/pages.h"
#include "ui/turn_on.h"
#include "worker/engine_link.h"
#include "fakes.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using Kind = EngineStatus::Kind;

// The first game has routes in both regions. The second has none but carries a Valve app id, so
// its routes have to come from the import job. There is one relay per region, in the same order as
// the regions.
Network test_network() {
  Network n;
  n.regions = {{"eu-west", "Europe West"}, {"us-east", "US East"}};
  Game g;
  g.id = "cs2";
  g.name = "Counter-Strike 2";
  g.routes = {{"eu-west", {"45.1.0.0/16"}}, {"us-east", {"46.2.0.0/16"}}};
  Game v;
  v.id = "dota2";
  v.name = "Dota 2";
  v.valve_appid = 570;
  n.games = {g, v};
  n.relays = {NetRelay{"EU 1", "eu-west", "198.51.100.1:51820", "", "", {}},
              NetRelay{"US 1", "us-east", "198.51.100.2:51820", "", "", {}}};
  return n;
}

// Only the EU relay has multipath ports, which lets a test tell whether a Connect keeps or strips
// them.
std::vector<RelayProfile> test_relays() {
  return {RelayProfile{"EU 1", "eu-west", "[Interface]\n", "", {7000, 7001}},
          RelayProfile{"US 1", "us-east", "[Interface]\n", "", {}}};
}

// Drives the app one frame at a time. Jobs the app spawns are only stored in jobs, so a test
// either runs one itself or throws it away and posts its answer with post(). The next app_logic or
// pump_job_results takes that answer from the channel, commands to the engine end up in
// link->sent, and time moves only through advance().
class AppLogic : public ::testing::Test {
 protected:
  // One home directory serves the whole suite, so files outlive a single test. Tests that save a
  // session or a catalog therefore delete it, or clear the ground first.
  static void SetUpTestSuite() { use_private_home("trelvo-ui-logic"); }

  // Also called inside tests to start a new case. It gives a fresh channel, link, settings,
  // session and catalog, but does not touch jobs, window, the clock, or app fields such as toast,
  // banner and quit_started. A loop that depends on those has to reset them itself.
  void SetUp() override {
    auto [tx, rx] = make_channel<UiMsg>();
    app.jobs_tx = std::move(tx);
    app.jobs_rx = std::move(rx);
    app.spawn = [this](std::function<void()> body) {
      jobs.push_back(std::move(body));
      return true;
    };
    app.now = [this] { return clock; };
    auto fake = std::make_unique<FakeLink>();
    fake->is_elevated = true;
    // app.link owns the fake; this pointer is only for looking into it. Each SetUp replaces the
    // fake, so a pointer or reference taken into the old one is no longer valid.
    link = fake.get();
    app.link = std::move(fake);
    app.elevated = true;
    app.window = &window;
    app.settings = default_settings();
    app.session = Auth{"a", "r", 4102444800, "ana@example.com"};
    app.network = test_network();
    app.catalog.regions = app.network->regions;
    app.catalog.games = app.network->games;
    app.game = "cs2";
    app.region = "eu-west";
  }

  // The generation says which sign-in a result belongs to. Results with the default 0 are taken
  // even after a sign-out, as AccountResults shows, while one that carries an outdated session_gen
  // is dropped.
  void post(AccountMsg m, std::uint64_t gen = 0) {
    UiMsg msg(std::move(m));
    msg.generation = gen;
    ASSERT_TRUE(app.jobs_tx.send(std::move(msg)));
  }
  void advance(double seconds) {
    clock += std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds));
  }
  // What a connect job answers on success. It copies the current session, so the app must be
  // signed in when this is called.
  AccountMsg::SessionStarted started() { return {*app.session, StartedSession{test_relays()}}; }

  App app;
  FakeLink* link = nullptr;
  FakeWindow window;
  std::vector<std::function<void()>> jobs;
  // Starts an hour after the zero point, so that a time stamp left at its default counts as long
  // past.
  Instant clock = Instant() + std::chrono::hours(1);
};

// Finds the first Connect sent, or null. The pointer leads into link->sent and holds only until
// that list changes.
const Cmd::Connect* connect_of(const FakeLink& l) {
  for (const auto& c : l.sent)
    if (auto* p = std::get_if<Cmd::Connect>(&c.value)) return p;
  return nullptr;
}

// A link opened by any web page must not swap the signed-in account for another.
TEST_F(AppLogic, ASignInLinkIsSetAsideWhileSignedInAndTakenWhenSignedOut) {
  auto& log = test::capture_log();
  // Throws away what earlier tests logged, so the search below finds only a line written by this
  // link.
  log.take();
  save_session(*app.session);
  const fs::path account = home_dir() / "account.json";
  const std::string before = test::read_file(account);
  handle_sign_in_link("trelvohq://auth#access_token=theirs&refresh_token=theirs&expires_in=3600");
  // Hidden beforehand, because the test is about whether taking up a link shows the window.
  window.visible = false;
  advance(1);
  app_logic(app);
  EXPECT_FALSE(pending_login_exists());
  EXPECT_TRUE(jobs.empty());
  EXPECT_FALSE(window.visible) << "a set-aside link does not bring the window up";
  EXPECT_EQ(test::read_file(account), before);
  const auto lines = log.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Trelvo::account: a sign-in link was set aside because an account is signed in"),
            lines.end());

  // Signed out, the link job looks the link's account up before anything else happens.
  app.session.reset();
  handle_sign_in_link("trelvohq://auth#access_token=mine&expires_in=3600");
  advance(1);
  app_logic(app);
  EXPECT_EQ(jobs.size(), 1u) << "signed out, the link job starts";
  EXPECT_TRUE(app.jobs_in_flight.contains("link"));
  EXPECT_TRUE(window.visible);
  EXPECT_FALSE(app.link_question);
  EXPECT_FALSE(pending_login_exists()) << "the window took the file";
}

// A link the window did not ask for comes back from its job as a question that names the
// account; No leaves everything as it was, Yes signs in as that account.
TEST_F(AppLogic, ASignInLinkTheWindowDidNotAskForAsksFirst) {
  app.session.reset();
  const fs::path account = home_dir() / "account.json";
  // An earlier test may have saved a session in the shared home, and the check after No needs the
  // file to be absent at the start.
  std::filesystem::remove(account);
  const Auth theirs{"at-theirs", "rt-theirs", 4102444800, "mallory@evil.example"};
  // Walks a link up to its question: the link is handed over, a frame takes it and starts the job,
  // the job is discarded unrun and its answer is posted in its place. An ASSERT in here leaves
  // only the lambda, not the test.
  auto ask = [&] {
    handle_sign_in_link("trelvohq://auth#access_token=at-theirs&refresh_token=rt-theirs");
    advance(1);
    app_logic(app);
    ASSERT_EQ(jobs.size(), 1u);
    jobs.clear();
    post(AccountMsg::LinkQuestion{theirs});
    app_logic(app);
    ASSERT_TRUE(app.link_question);
    EXPECT_EQ(app.link_question->email, "mallory@evil.example");
    EXPECT_FALSE(app.busy) << "the question waits for the user, not for a job";
    EXPECT_FALSE(app.jobs_in_flight.contains("link")) << "a newer link may replace the question";
  };
  ask();
  carry_out(app, Requests{.link_no = true});
  EXPECT_FALSE(app.link_question);
  EXPECT_TRUE(jobs.empty());
  EXPECT_FALSE(app.busy);
  EXPECT_FALSE(fs::exists(account));

  ask();
  carry_out(app, Requests{.link_yes = true});
  EXPECT_FALSE(app.link_question);
  EXPECT_EQ(jobs.size(), 1u) << "Yes signs in as the account named";
  EXPECT_TRUE(app.jobs_in_flight.contains("link"));
  EXPECT_TRUE(app.busy);

  // Signed in meanwhile by other means, an answer has nothing left to ask.
  jobs.clear();
  // The job started by Yes was thrown away and will never report back, so the traces it left, the
  // key and the busy flag, are cleared by hand.
  app.jobs_in_flight.clear();
  app.busy = false;
  app.session = Auth{"a", "r", 4102444800, "ana@example.com"};
  post(AccountMsg::LinkQuestion{theirs});
  app_logic(app);
  EXPECT_FALSE(app.link_question);
}

TEST_F(AppLogic, SessionStartedOutcomes) {
  // One row per way a connect job can end. An empty want_error or want_toast_prefix means that no
  // error is expected or that the toast is not checked.
  struct Case {
    const char* what;
    bool ok, game_known, duplicate;
    std::vector<std::string> eu_routes;
    bool want_connect;
    std::size_t want_jobs;  // the end-session job when the game is missing
    std::optional<std::string> want_error, want_toast_prefix;
  } cases[] = {
      {"success", true, true, true, {"45.1.0.0/16"}, true, 0, {}, {}},
      {"multipath off", true, true, false, {"45.1.0.0/16"}, true, 0, {}, {}},
      {"rejected ranges", true, true, true, {"10.0.0.0/8", "45.1.0.0/16"}, true, 0, {}, "Skipped invalid ranges: 10.0.0.0/8"},
      {"game missing", true, false, true, {"45.1.0.0/16"}, false, 1, kGameMissing, {}},
      {"service refused", false, true, true, {"45.1.0.0/16"}, false, 0, "No relay is free.", {}},
  };
  for (const Case& c : cases) {
    SetUp();
    // SetUp keeps the list of the previous round, which would spoil the job count below.
    jobs.clear();
    app.settings.duplicate = c.duplicate;
    app.catalog.games[0].routes["eu-west"] = c.eu_routes;
    // Turn ON still goes through with an unknown game. The lack is noticed only when the session
    // arrives, and by then the service has started one, which has to be ended again.
    if (!c.game_known) app.game = "gone";
    turn_on(app);
    ASSERT_TRUE(app.connect_pending) << c.what;
    jobs.clear();  // the connect job itself is not run here
    AccountMsg::SessionStarted m = started();
    // The refused row expects exactly the service's own words as the error, so the message comes
    // from the same field.
    if (!c.ok) m.outcome = fail(c.want_error.value());
    post(std::move(m));
    pump_job_results(app);
    const Cmd::Connect* cmd = connect_of(*link);
    ASSERT_EQ(cmd != nullptr, c.want_connect) << c.what;
    EXPECT_EQ(jobs.size(), c.want_jobs) << c.what;
    EXPECT_EQ(app.last_error, c.want_error) << c.what;
    if (c.want_toast_prefix) {
      ASSERT_TRUE(app.toast) << c.what;
      EXPECT_TRUE(app.toast->text.starts_with(*c.want_toast_prefix)) << app.toast->text;
    }
    if (c.want_connect) {
      EXPECT_TRUE(app.connect_pending) << c.what << ": pending until the engine leaves Off";
      EXPECT_EQ(cmd->game, "Counter-Strike 2");
      EXPECT_EQ(cmd->region, "Europe West");
      // Two relays came with the session, but only the one in the chosen region goes to the
      // engine.
      ASSERT_EQ(cmd->relays.size(), 1u) << c.what;
      EXPECT_EQ(cmd->relays[0].label, "EU 1");
      EXPECT_EQ(cmd->relays[0].multipath.empty(), !c.duplicate) << c.what;
      EXPECT_EQ(app.settings.relays[0].multipath.size(), 2u) << "the settings keep their ports";
      ASSERT_EQ(cmd->routes.size(), 1u);
      EXPECT_EQ(cmd->routes[0].text(), "45.1.0.0/16");
      EXPECT_EQ(app.settings.recent_games.front(), "cs2");
    } else {
      EXPECT_FALSE(app.connect_pending) << c.what;
    }
  }
}

// The password toast stands beside a prompt that is really up: an elevation helper that
// answers at once (one that asks no one, the demo's stand-in) shows none, and one that asks
// shows it for as long as it is open, and not a frame after its answer.
TEST_F(AppLogic, PasswordToastOnlyWhileThePromptIsOpen) {
  // With 0.1 s the loop runs a single frame, at t = 0, and the prompt is gone before the next, so
  // the toast must not appear on the first frame of a prompt. With 10 s it runs 40 frames, the
  // last at 9.75 s.
  struct Case {
    double answered_after;
    bool want_toast;
  } cases[] = {{0.1, false}, {10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered_after);
    SetUp();
    // Both the app and the link have to be unelevated, since only then does turning on need a
    // helper and a prompt.
    app.elevated = link->is_elevated = false;
    auto shown = [&] { return app.toast && app.toast->text == kPasswordToast; };
    bool ever = false;
    turn_on(app);
    post(started());
    link->launching = link->asking = true;
    for (double t = 0; t < c.answered_after; t += 0.25) {
      app_logic(app);
      ever = ever || shown();
      if (t > 3.5 && c.want_toast) {  // past a toast's own 3 s: kept up as the prompt is
        // A set_at equal to the clock means the toast was renewed in this very frame, which keeps
        // it from running out while the prompt is open.
        EXPECT_TRUE(shown() && app.toast->set_at == clock);
      }
      advance(0.25);
    }
    EXPECT_EQ(ever, c.want_toast);
    // The prompt closes first while the helper is still starting, which shows that the toast
    // follows the prompt and not the launch.
    link->asking = false;
    app_logic(app);
    EXPECT_FALSE(shown()) << "the prompt was answered";
    link->launching = false;
    link->state.status = EngineStatus::active();
    app_logic(app);
    EXPECT_FALSE(shown());
  }
}

// It takes the place of a toast from before the click; put away by the user (Escape), it does
// not come back for the same prompt.
TEST_F(AppLogic, PasswordToastPutAwayStaysAway) {
  app.elevated = link->is_elevated = false;
  // Set a second before the click, so it is still within its time when the prompt opens and must
  // give way.
  set_toast(app, "Copied.");
  advance(1);
  turn_on(app);
  post(started());
  link->launching = link->asking = true;
  app_logic(app);
  advance(1);
  app_logic(app);
  ASSERT_TRUE(app.toast);
  EXPECT_EQ(app.toast->text, kPasswordToast);
  // Stands for Escape. The prompt stays open, so the next frame has the same reason as before to
  // show the toast and must hold back.
  app.toast.reset();
  advance(1);
  app_logic(app);
  EXPECT_FALSE(app.toast);
}

// The skipped-ranges toast of a session start keeps its time beside an open prompt; the
// password toast comes only once it is gone.
TEST_F(AppLogic, SkippedRangesToastIsNotReplacedByThePasswordToast) {
  app.elevated = link->is_elevated = false;
  // The first range is one the app refuses, which is what brings up the skipped-ranges toast when
  // the session starts.
  app.catalog.games[0].routes["eu-west"] = {"10.0.0.0/8", "45.1.0.0/16"};
  turn_on(app);
  post(started());
  link->launching = link->asking = true;
  // Twelve frames from 0 to 2.75 s, just inside a toast's three seconds.
  for (double t = 0; t < 3; t += 0.25) {
    app_logic(app);
    ASSERT_TRUE(app.toast) << t;
    EXPECT_TRUE(app.toast->text.starts_with("Skipped invalid ranges: 10.0.0.0/8")) << t << ": " << app.toast->text;
    advance(0.25);
  }
  app.toast.reset();  // its time is up
  app_logic(app);
  ASSERT_TRUE(app.toast);
  EXPECT_EQ(app.toast->text, kPasswordToast) << "the prompt is still open";
}

// A banner that was up when Turn ON was clicked (an earlier try's) goes once this session is
// Active or Off again; one that this try brings stays.
TEST_F(AppLogic, AnEarlierTrysBannerGoesWithTheNextSession) {
  // Both ways for an attempt to finish are tried, because the old banner has to go whether the
  // session came up or fell back.
  for (EngineStatus end : {EngineStatus::active(), EngineStatus::off()}) {
    SetUp();
    app.banner = kNoAgentText;
    turn_on(app);
    post(started());
    app_logic(app);
    // The intermediate state matters: the banner may go only after the engine has taken up this
    // attempt, not on the Off it still showed at the click.
    link->state.status = EngineStatus::connecting("Contacting EU 1");
    app_logic(app);
    EXPECT_EQ(app.banner, kNoAgentText) << "the session is still on its way";
    link->state.status = end;
    app_logic(app);
    EXPECT_FALSE(app.banner);
  }
  // Second half: the old banner is removed when the session becomes Active, so the text found at
  // the end can only be the one from this session.
  SetUp();
  app.banner = kNoAgentText;
  turn_on(app);
  post(started());
  app_logic(app);
  link->state.status = EngineStatus::active();
  app_logic(app);
  // The helper goes away mid-session: its notice comes as the state falls back to Off.
  link->state.status = EngineStatus::off();
  link->error = kWorkerStopped;
  app_logic(app);
  EXPECT_EQ(app.banner, kWorkerStopped);
}

TEST_F(AppLogic, SecondClickWhileConnectingStartsNothing) {
  turn_on(app);
  // The first click sets connect_pending, and while that is set a further click starts no job. The
  // flag has to last from the click until the engine shows the attempt, across the job's answer
  // and the sending of Connect.
  turn_on(app);
  EXPECT_EQ(jobs.size(), 1u);
  post(started());
  app_logic(app);
  ASSERT_NE(connect_of(*link), nullptr);
  // The engine has not shown the attempt yet: a click in this gap must not connect again.
  turn_on(app);
  EXPECT_EQ(jobs.size(), 1u);
  link->state.status = EngineStatus::connecting("Starting");
  app_logic(app);
  EXPECT_FALSE(app.connect_pending);

  // A helper launch that fails gives ON back at once.
  link->state.status = EngineStatus::off();
  // Empties the list so the first attempt's Connect is not taken for the second's.
  link->sent.clear();
  turn_on(app);
  post(started());
  link->launching = true;
  app_logic(app);
  // A minute without an answer must not end the attempt, since the user may take any time over the
  // prompt. Only the end of the launch, here with an error, clears the flag.
  advance(60);
  app_logic(app);
  EXPECT_TRUE(app.connect_pending) << "still waiting for the helper";
  link->launching = false;
  link->error = "The network helper could not start.";
  app_logic(app);
  EXPECT_FALSE(app.connect_pending);
  EXPECT_EQ(app.banner, "The network helper could not start.");
}

// Follows one click through its stages: Connecting while the job runs, WaitingForPermission while
// the helper launches, then Connecting again. The engine still says Off in the first three, so the
// state shown comes from the app's flags, and connect_sent separates the two Connecting stages.
TEST_F(AppLogic, HomeShowsThePermissionWaitAfterTheConnectJob) {
  turn_on(app);
  EXPECT_EQ(home_state(link->state.status, home_flags(app)), HomeState::Connecting);
  EXPECT_FALSE(home_flags(app).connect_sent);
  post(started());
  link->launching = true;
  app_logic(app);
  ASSERT_TRUE(app.connect_pending);
  EXPECT_EQ(home_state(link->state.status, home_flags(app)), HomeState::WaitingForPermission);
  link->launching = false;
  app_logic(app);
  EXPECT_EQ(home_state(link->state.status, home_flags(app)), HomeState::Connecting) << "the engine has not shown it yet";
  EXPECT_TRUE(home_flags(app).connect_sent) << "the status line no longer says the sign-in runs";
  link->state.status = EngineStatus::connecting("Starting");
  app_logic(app);
  EXPECT_EQ(home_state(link->state.status, home_flags(app)), HomeState::Connecting);
}

TEST_F(AppLogic, TurnOnWithoutServerList) {
  // Without the network document there are no relays to choose from, so ON is refused before a job
  // starts and the reason is shown at once.
  app.network.reset();
  turn_on(app);
  EXPECT_EQ(app.last_error, kServerListMissing);
  EXPECT_TRUE(jobs.empty());
  EXPECT_FALSE(app.connect_pending);
}

TEST_F(AppLogic, LateResultsAfterLogOutAreDropped) {
  bool ran = false;
  // The job is tied to the sign-in current at this moment. Its body runs only after log_out below,
  // so both of its messages arrive for a sign-in that has ended and must change neither the app
  // nor the disk.
  ASSERT_TRUE(spawn_session_job(app, [&](JobSender tx) {
    ran = true;
    post_account(tx, AccountMsg::SessionStarted{Auth{"late", "r", 1, "ana@example.com"}, StartedSession{test_relays()}});
    AccountData data{Auth{"late", "r", 1, "ana@example.com"}, test_network(), {}, true};
    post_account(tx, AccountMsg::Loaded{data});
  }));
  link->state.status = EngineStatus::off();
  log_out(app);
  EXPECT_TRUE(link->sent.empty()) << "Off: nothing goes to the engine";
  jobs.front()();  // the session job answers only now
  ASSERT_TRUE(ran);
  pump_job_results(app);
  EXPECT_FALSE(app.session);
  EXPECT_FALSE(load_session()) << "the late answer saved the session again";
  EXPECT_TRUE(link->sent.empty());
  EXPECT_TRUE(app.settings.relays.empty());

  // A job of the new sign-in still gets through.
  jobs.clear();
  // The same kind of result from a job spawned after the log-out is taken, which shows that only
  // the outdated ones are held back.
  ASSERT_TRUE(spawn_session_job(app, [](JobSender tx) {
    post_account(tx, AccountMsg::Loaded{AccountData{Auth{"new", "r", 1, "ana@example.com"}, {}, {}, true}});
  }));
  jobs.front()();
  pump_job_results(app);
  ASSERT_TRUE(app.session);
  EXPECT_EQ(app.session->access_token, "new");
  // Taking the result also saved the session, and the home is shared with the tests that follow.
  delete_session();
}

TEST_F(AppLogic, LogOutWhileActiveDisconnectsAndWipesRelaysOnDisk) {
  app.settings.relays = test_relays();
  // Writes the relays to disk first, so that the check below proves log_out rewrote the file and
  // did not merely clear the settings in memory.
  save_settings(app);
  link->state.status.kind = Kind::Active;
  // No frame runs in this test, so the app's own copy of the engine state is set by hand.
  app.engine_state = link->state;
  log_out(app);
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Cmd::Disconnect>(link->sent[0].value));
  auto stored = store_load_settings(home_dir() / "user-settings.json");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->relays.empty());
  EXPECT_EQ(jobs.size(), 1u) << "the end-session job";
  EXPECT_TRUE(app.network) << "the network document stays";
}

TEST_F(AppLogic, AccountResults) {
  // SignInAgain clears the link key too, so the next e-mailed link is taken up.
  app.jobs_in_flight = {"load", "link"};
  post(AccountMsg::SignInAgain{"Please sign in again."});
  pump_job_results(app);
  EXPECT_TRUE(app.jobs_in_flight.empty());
  EXPECT_FALSE(app.session);
  EXPECT_EQ(app.form_error, "Please sign in again.");

  // Loaded with a network: learned routes stay, a game only in the old catalog goes, the
  // selection moves to the first game, and the Valve import starts once for two results.
  app.catalog.games[0].routes["eu-west"].push_back("47.3.4.0/24");
  // This game is in the app's catalog but not in the network document that is about to be loaded,
  // and it is the selected one.
  Game old;
  old.id = "old";
  app.catalog.games.push_back(old);
  app.game = "old";
  Network n = test_network();
  AccountData data{Auth{"t", "r", 1, "ana@example.com"}, n, {"https://chat.example", ""}, false};
  post(AccountMsg::Loaded{data});
  // The same result twice: the first starts the Valve import and leaves its key in jobs_in_flight,
  // and that key stops the second from starting another.
  post(AccountMsg::Loaded{data});
  pump_job_results(app);
  ASSERT_EQ(app.catalog.games.size(), 2u);
  // The document's own range comes first and the learned one is kept behind it, without doubling
  // either.
  EXPECT_EQ(app.catalog.games[0].routes["eu-west"], (std::vector<std::string>{"45.1.0.0/16", "47.3.4.0/24"}));
  EXPECT_EQ(app.game, "cs2");
  EXPECT_EQ(app.region, "eu-west");
  EXPECT_TRUE(app.jobs_in_flight.contains("valve:dota2"));
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(app.links.discord_url, "https://chat.example");

  // Both waiting results of one frame apply in their order.
  post(AccountMsg::Failed{"first"});
  // The notice comes second and clears the error set by the first message. In the other order the
  // error would be left standing.
  post(AccountMsg::Notice{"second"});
  pump_job_results(app);
  EXPECT_FALSE(app.form_error);
  EXPECT_EQ(app.notice, "second");

  // A Valve import adds only what is new.
  ASSERT_TRUE(app.jobs_tx.send(UiMsg(ValveRelays{"dota2", RegionRouteTexts{{"eu-west", {"155.1.2.3/32"}}}})));
  pump_job_results(app);
  EXPECT_FALSE(app.jobs_in_flight.contains("valve:dota2"));
  EXPECT_EQ(app.catalog.games[1].routes["eu-west"], (std::vector<std::string>{"155.1.2.3/32"}));
  delete_session();
}

TEST_F(AppLogic, RegionChoice) {
  // Makes one region's result. Leaving out p95 means no statistics at all, while p95 with received
  // = 0 means that probes were sent and none came back. Those two cases are judged by the
  // handshake time instead.
  auto test = [](const char* region, std::optional<double> p95, double loss, std::uint64_t received,
                 std::optional<double> handshake, bool error) {
    RouteTest t;
    t.region = region;
    if (p95) t.stats = ProbeStats{10, received, 0, *p95, 0, loss};
    t.handshake_ms = handshake;
    if (error) t.error = "no reply";
    return t;
  };
  // Two rows to follow: with 5 % loss eu-west's 10 ms is ignored, so us-east wins with 90 ms. With
  // no replies at all eu-west is scored by its 30 ms handshake, which beats us-east's 50 ms.
  struct Case {
    const char* what;
    std::vector<RouteTest> tests;
    const char* want;
  } cases[] = {
      {"no tests: first in document order", {}, "eu-west"},
      {"lower p95 wins", {test("eu-west", 80, 0, 10, {}, false), test("us-east", 40, 0, 10, {}, false)}, "us-east"},
      {"equal scores keep the earlier", {test("eu-west", 40, 0, 10, {}, false), test("us-east", 40, 0, 10, {}, false)}, "eu-west"},
      {"5 % loss does not count", {test("eu-west", 10, 5, 10, {}, false), test("us-east", 90, 0, 10, {}, false)}, "us-east"},
      {"handshake when no replies", {test("eu-west", 0, 100, 0, 30, false), test("us-east", 50, 0, 10, {}, false)}, "eu-west"},
      {"error without handshake does not count", {test("eu-west", {}, 0, 0, {}, true), test("us-east", {}, 0, 0, 70, false)}, "us-east"},
  };
  for (const Case& c : cases) {
    // A name that is no region, so the result cannot be one left over from the previous row.
    app.region = "none";
    app.engine_state.tests = c.tests;
    best_region_for_game(app);
    EXPECT_EQ(app.region, c.want) << c.what;
  }
  // A region with routes but no relay is no candidate.
  app.network->relays.pop_back();
  // Removing the last relay leaves us-east with routes but no way in. It is also the current
  // selection, so the function has to move away from it.
  app.engine_state.tests.clear();
  app.region = "us-east";
  best_region_for_game(app);
  EXPECT_EQ(app.region, "eu-west");
}

TEST_F(AppLogic, QuitWaitsForTheEngineAtMost15Seconds) {
  for (bool engine_ends : {true, false}) {
    SetUp();
    // SetUp does not replace the window, and the first round leaves it closed.
    window = FakeWindow{};
    window.close_req = true;
    app_logic(app);
    ASSERT_TRUE(app.quit_started);
    EXPECT_TRUE(link->shut);
    EXPECT_FALSE(window.closed);
    window.close_req = true;  // a second close request only gets cancelled
    // One second short of the limit: with the engine still busy the window has to stay open.
    advance(14);
    app_logic(app);
    EXPECT_FALSE(window.closed);
    if (engine_ends) {
      link->done = true;
      app_logic(app);
      EXPECT_TRUE(window.closed);
    } else {
      // 14 + 1.5 = 15.5 s, past the limit, so the window closes although the engine never reported
      // that it was done.
      advance(1.5);
      app_logic(app);
      EXPECT_TRUE(window.closed) << "the 15 s limit";
    }
    EXPECT_TRUE(app.closing);
    // SetUp leaves these two alone; without clearing them the second round would begin in the
    // middle of a quit.
    app.quit_started.reset();
    app.closing = false;
  }
}

TEST_F(AppLogic, LearnedRoutes) {
  app.settings.auto_learn = true;
  link->snap.phase = DiscoveryPhase::Match;
  // Inside 45.1.0.0/16, private, and two new ones.
  link->snap.match_servers = {Ipv4::of(45, 1, 2, 3), Ipv4::of(192, 168, 1, 5), Ipv4::of(80, 1, 2, 3),
                              Ipv4::of(81, 4, 5, 6)};
  link->state.status.kind = Kind::Active;
  // The engine reports the game by its name, as it was given in Connect, and not by its id.
  link->state.game = "Counter-Strike 2";
  app_logic(app);
  ASSERT_EQ(link->sent.size(), 1u);
  auto* add = std::get_if<Cmd::AddRoutes>(&link->sent[0].value);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->routes.size(), 2u);
  ASSERT_TRUE(app.toast);
  EXPECT_EQ(app.toast->text, "Learned 2 new route(s) from live game traffic and added them to this session.");
  EXPECT_EQ(app.catalog.games[0].routes["eu-west"],
            (std::vector<std::string>{"45.1.0.0/16", "80.1.2.0/24", "81.4.5.0/24"}));
  // Nothing new ten seconds later: no toast, no command.
  app.toast.reset();
  advance(11);
  app_logic(app);
  EXPECT_FALSE(app.toast);
  EXPECT_EQ(link->sent.size(), 1u);
}

TEST_F(AppLogic, LogOutCancelsAConnectStillOnItsWay) {
  // The Connect went out while the permission prompt is open: the engine still shows Off.
  app.elevated = link->is_elevated = false;
  turn_on(app);
  post(started());
  link->launching = true;
  app_logic(app);
  ASSERT_NE(connect_of(*link), nullptr);
  log_out(app);
  ASSERT_FALSE(link->sent.empty());
  // The Connect is already in the list, so the last entry is what counts: the Disconnect has to
  // come after it. The engine's Off state alone is no proof that nothing is under way.
  EXPECT_TRUE(std::holds_alternative<Cmd::Disconnect>(link->sent.back().value))
      << "the queued Connect would still bring the tunnel up once the prompt is approved";
  EXPECT_FALSE(app.connect_pending);
}

TEST_F(AppLogic, SignInAgainDuringTheConnectJobGivesOnBack) {
  turn_on(app);
  // Read before the sign-out, as the connect job would have been tagged when it was spawned.
  const std::uint64_t job_gen = app.session_gen;
  post(AccountMsg::SignInAgain{"Please sign in again."});
  pump_job_results(app);
  post(started(), job_gen);  // the connect job's answer, now stale
  app_logic(app);
  // Two things must hold for the stale answer: it starts no tunnel for an account that is signed
  // out, and dropping it does not leave ON stuck.
  EXPECT_EQ(connect_of(*link), nullptr);
  EXPECT_FALSE(app.connect_pending) << "Home would show Connecting… for good";

  app.session = Auth{"b", "r", 4102444800, "ana@example.com"};
  jobs.clear();
  turn_on(app);
  EXPECT_EQ(jobs.size(), 1u) << "after signing in again ON starts a connect";
}

// A refresh the service refused while asking for a tunnel: the sign-in is dead, so the
// window signs out, instead of staying "signed in" with every action failing.
TEST_F(AppLogic, ASessionTheServiceEndedSignsOutAtTurnOnAndWhileActive) {
  // Put on disk first, so that its absence below shows the sign-out deleted it.
  save_session(*app.session);
  turn_on(app);
  AccountMsg::SessionStarted m = started();
  // This refusal and "No relay is free." in SessionStartedOutcomes are both built from a message
  // alone, so the wording is what makes one sign the user out and the other only show an error.
  m.outcome = fail("Please sign in again.");
  post(std::move(m));
  pump_job_results(app);
  EXPECT_EQ(connect_of(*link), nullptr);
  EXPECT_FALSE(app.session);
  EXPECT_FALSE(load_session()) << "the dead session is still on disk";
  EXPECT_FALSE(app.connect_pending);
  EXPECT_EQ(app.form_error, "Please sign in again.");
  EXPECT_FALSE(app.last_error);

  // Refused while a tunnel runs: the signed-out screen has no power button, so it goes down.
  SetUp();
  link->state.status.kind = Kind::Active;
  // Only the pending results are pumped, not a whole frame, so the app has to be told here that a
  // tunnel is up.
  app.engine_state = link->state;
  post(AccountMsg::SignInAgain{"This account is blocked. Contact support if you think this is a mistake."});
  pump_job_results(app);
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Cmd::Disconnect>(link->sent[0].value));
  EXPECT_FALSE(app.session);
}

TEST_F(AppLogic, AnEngineRefusalShowsItsReasonAtOnce) {
  // The second message has two lines, and only the last one, the actual cause, is to be shown.
  struct Case {
    const char* what;
    std::string message;
    std::string want;
  } cases[] = {
      {"no relay", "No relay set up for this region. Add your WireGuard relay in Relays.",
       "No relay set up for this region. Add your WireGuard relay in Relays."},
      {"no device", "Stayed on your normal connection, so gameplay is not disrupted.\nCould not open /dev/net/tun.",
       "Could not open /dev/net/tun."},
  };
  for (const Case& c : cases) {
    SetUp();
    link->state = EngineState{};
    turn_on(app);
    post(started());
    app_logic(app);
    ASSERT_TRUE(app.connect_pending) << c.what;
    // The engine took the Connect up and fell back to Off between two frames.
    reset_for_connect(link->state, "Counter-Strike 2", "Europe West", {});
    // The app saw Off before and sees Off now, so it cannot rely on catching a Connecting state in
    // between. It has to recognise the ended attempt from the rest of the engine's state.
    link->state.status = EngineStatus::off();
    link->state.message = c.message;
    advance(0.05);
    app_logic(app);
    EXPECT_FALSE(app.connect_pending) << c.what;
    EXPECT_EQ(home_state(link->state.status, home_flags(app)), HomeState::Problem) << c.what;
    EXPECT_EQ(app.last_error, c.want) << c.what;
  }
}

TEST_F(AppLogic, PickingAGameWatchesItsProcessesAtOnce) {
  // The test's own executable serves as the game's process, because it is certain to be running.
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  app.catalog.games[1].processes = {self};
  app_logic(app);
  EXPECT_FALSE(app.game_process);
  // Half a second is less than the 2 s between two looks, so the process can be found in the next
  // frame only if picking a game starts a new look at once.
  advance(0.5);
  pick_game(app, "dota2");
  app_logic(app);
  ASSERT_TRUE(app.game_process) << "the old game's watch stays for up to 2 s";
  EXPECT_EQ(app.game_process->exe_name, self);
}

TEST_F(AppLogic, SavedRegionMustBeInTheCatalog) {
  // The rows run on the same app. After the second the region is us-east, so the eu-west expected
  // with an empty catalog is a set default and not the previous choice.
  struct Case {
    const char* saved;
    std::vector<Region> regions;
    const char* want;
  } cases[] = {
      {"us-east", {{"eu-west", "Europe West"}, {"us-east", "US East"}}, "us-east"},
      {"gone", {{"us-east", "US East"}, {"eu-west", "Europe West"}}, "us-east"},
      {"gone", {}, "eu-west"},
  };
  for (const Case& c : cases) {
    app.catalog.regions = c.regions;
    app.settings.last_region = c.saved;
    select_from_settings(app);
    EXPECT_EQ(app.region, c.want) << c.saved;
  }
}

TEST_F(AppLogic, RoutesLearnedWhileConnectingReachTheSession) {
  app.settings.auto_learn = true;
  link->snap.phase = DiscoveryPhase::Match;
  link->snap.match_servers = {Ipv4::of(80, 1, 2, 3)};
  link->state.status = EngineStatus::connecting("Contacting EU 1");
  link->state.game = "Counter-Strike 2";
  app_logic(app);
  EXPECT_TRUE(link->sent.empty()) << "nothing is added before the session is Active";
  // A second server turns up at the next round of learning, while the session is still connecting.
  // Both have to be held until the session is Active.
  link->snap.match_servers.push_back(Ipv4::of(81, 4, 5, 6));
  advance(11);
  app_logic(app);
  EXPECT_TRUE(link->sent.empty());
  link->state.status = EngineStatus::active();
  advance(1);
  app_logic(app);
  // Both routes go out in a single command, in the order they were learned, although they were
  // found eleven seconds apart.
  ASSERT_EQ(link->sent.size(), 1u);
  auto* add = std::get_if<Cmd::AddRoutes>(&link->sent[0].value);
  ASSERT_NE(add, nullptr);
  ASSERT_EQ(add->routes.size(), 2u);
  EXPECT_EQ(add->routes[0].text(), "80.1.2.0/24");
  EXPECT_EQ(add->routes[1].text(), "81.4.5.0/24");
  advance(11);
  app_logic(app);
  EXPECT_EQ(link->sent.size(), 1u) << "sent once";
}

TEST_F(AppLogic, ExitGivesTheEngineTenSecondsMore) {
  app_on_exit(app);
  EXPECT_TRUE(link->shut);
  // waited stays empty unless the exit really waited for the link, so this separates a missing
  // wait from one of the wrong length.
  ASSERT_TRUE(link->waited) << "an engine still removing routes is cut off";
  EXPECT_EQ(*link->waited, std::chrono::seconds(10));
}

TEST_F(AppLogic, StartCatalogIsTheFileAsItStands) {
  const fs::path file = user_games_path();
  // The file may be there from an earlier test, and the first half needs a home without one. An
  // absent file gives an empty catalog, already at version 2.
  fs::remove(file);
  Catalog none = start_catalog();
  EXPECT_TRUE(none.games.empty() && none.regions.empty());
  EXPECT_EQ(none.version, 2u);
  EXPECT_FALSE(fs::exists(file)) << "nothing is written at start";

  Catalog mine;
  mine.regions = {{"eu-west", "Europe West"}};
  Game g;
  g.id = "mine";
  g.name = "My Game";
  g.routes = {{"eu-west", {"45.1.0.0/16"}}};
  mine.games = {g};
  ASSERT_TRUE(store_save_catalog(file, mine).ok());
  // The time stamp is compared after loading, so that rewriting the file with the same content
  // would be noticed too.
  const auto written = fs::last_write_time(file);
  EXPECT_EQ(start_catalog(), mine) << "no built-in games merged in";
  EXPECT_EQ(fs::last_write_time(file), written);
  fs::remove(file);
}

}  // namespace
}  // namespace trelvo
