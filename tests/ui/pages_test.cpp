// The Settings page's update row and results, and the Support page's decisions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/home.h"
#include "core/store.h"
#include "ui/pages.h"
#include "ui/settings_page.h"
#include "ui/sign_in.h"
#include "ui/support_page.h"
#include "fakes.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using Kind = EngineStatus::Kind;

// No address hides the row, an empty status falls back to the standing help text, a manifest turns
// the button into Install, a running job disables either button and a session disables Install.
TEST(SettingsPage, UpdateRowInEachState) {
  Manifest m{.version = "0.2.0", .url = "https://u/x", .sha256 = "", .notes = "Faster."};
  Settings with_url = default_settings();
  // trimmed_update_url cuts off the spaces around the address, as the last check shows; three
  // spaces alone count as no address.
  with_url.update_url = "  https://updates.example/manifest.json  ";
  Settings blank = default_settings();
  blank.update_url = "   ";
  std::set<std::string> idle, busy = {"update"};
  struct Case {
    const char* name;
    const Settings& settings;
    const std::set<std::string>& jobs;
    std::optional<Manifest> manifest;
    std::string status;
    Kind engine;
    UpdateRow want;
  } cases[] = {
      {"no address", blank, idle, std::nullopt, "", Kind::Off, {false, "Trelvo updates itself when it's OFF.", "Check now", false, true, false}},
      {"idle", with_url, idle, std::nullopt, "", Kind::Off, {true, "Trelvo updates itself when it's OFF.", "Check now", false, true, false}},
      {"checking", with_url, busy, std::nullopt, "before", Kind::Off, {true, "before", "Check now", false, false, true}},
      {"found", with_url, idle, m, "Version 0.2.0 is available. Faster.", Kind::Off, {true, "Version 0.2.0 is available. Faster.", "Install 0.2.0", true, true, false}},
      {"found during a session", with_url, idle, m, "s", Kind::Active, {true, "s", "Install 0.2.0", true, false, false}},
      {"downloading", with_url, busy, m, "Downloading and checking the update\u2026", Kind::Off, {true, "Downloading and checking the update\u2026", "Install 0.2.0", true, false, true}},
  };
  for (const auto& c : cases) {
    // A null pointer stands for no manifest; otherwise it points into the case's own optional,
    // which lives as long as the table.
    UpdateRow r = update_row(c.settings, c.jobs, c.manifest ? &*c.manifest : nullptr, c.status, c.engine);
    EXPECT_EQ(r.shown, c.want.shown) << c.name;
    // The other fields of a hidden row are not compared, so their values in the first case promise
    // nothing.
    if (!r.shown) continue;
    EXPECT_EQ(r.help, c.want.help) << c.name;
    EXPECT_EQ(r.button, c.want.button) << c.name;
    EXPECT_EQ(r.primary, c.want.primary) << c.name;
    EXPECT_EQ(r.enabled, c.want.enabled) << c.name;
    EXPECT_EQ(r.spinner, c.want.spinner) << c.name;
  }
  EXPECT_EQ(trimmed_update_url(with_url), "https://updates.example/manifest.json");
}

// A link whose flags and state the test sets.
class PagesApp : public ::testing::Test {
 protected:
  // A test below saves under home_dir(), so the suite sets up its own home before its first test
  // runs.
  static void SetUpTestSuite() { use_private_home("trelvo-ui-pages"); }
  void SetUp() override {
    // The app holds both ends, so post can send a result as a job would and pump_job_results reads
    // it on the same thread.
    auto [tx, rx] = make_channel<UiMsg>();
    app.jobs_tx = std::move(tx);
    app.jobs_rx = std::move(rx);
    // Bodies are stored and never called, so no job does its work or sends a result of its own.
    // False stands for a thread that could not start.
    app.spawn = [this](std::function<void()> body) {
      if (!spawn_works) return false;
      jobs.push_back(std::move(body));
      return true;
    };
    app.settings = default_settings();
    app.settings.update_url = "  https://127.0.0.1:9/manifest.json ";
  }
  // A failed ASSERT leaves only this function, not the test that called it.
  void post(UiMsg::Value v) { ASSERT_TRUE(app.jobs_tx.send(UiMsg(std::move(v)))); }

  App app;
  bool spawn_works = true;
  std::vector<std::function<void()>> jobs;
};

TEST_F(PagesApp, CheckResultsGiveTheirTexts) {
  // Two jobs are in flight, to show that the result ends its own and leaves load alone.
  app.jobs_in_flight = {"update", "load"};
  post(UiMsg::UpdateCheck{});
  pump_job_results(app);
  EXPECT_EQ(app.jobs_in_flight, (std::set<std::string>{"load"}));
  EXPECT_EQ(app.update_status, "You have the latest version (0.1.0).");
  EXPECT_FALSE(app.update_manifest);

  auto m = std::make_shared<const Manifest>(Manifest{.version = "0.3.1", .url = "", .sha256 = "", .notes = "Fixes."});
  post(UiMsg::UpdateCheck{m});
  pump_job_results(app);
  EXPECT_EQ(app.update_status, "Version 0.3.1 is available. Fixes.");
  ASSERT_TRUE(app.update_manifest);
  EXPECT_EQ(app.update_manifest->version, "0.3.1");

  // The first result already took the name out, so it is put back to show that a failed install
  // removes it too.
  app.jobs_in_flight.insert("update");
  post(UiMsg::UpdateInstalled{fail("download: the connection was reset")});
  pump_job_results(app);
  EXPECT_FALSE(app.jobs_in_flight.contains("update"));
  EXPECT_EQ(app.update_status, "download: the connection was reset");
  EXPECT_TRUE(app.update_manifest) << "a failed download keeps the Install button";
}

TEST_F(PagesApp, UpdateJobsStartOnceAndNeverStayInFlightUnstarted) {
  SettingsRequests check;
  check.check_update = true;
  // Gives the check a manifest to forget.
  app.update_manifest = std::make_shared<const Manifest>(Manifest{.version = "0.2.0"});
  carry_out_settings(app, check);
  carry_out_settings(app, check);  // a second click before the first check ends
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(app.jobs_in_flight.contains("update"));
  EXPECT_FALSE(app.update_manifest) << "a check forgets the last manifest";
  // No result will come from the stored job, so the test empties the set that pump_job_results
  // would otherwise have updated.
  app.jobs_in_flight.clear();

  SettingsRequests download;
  download.download = Manifest{.version = "0.2.0", .url = "https://127.0.0.1:9/x", .sha256 = "", .notes = ""};
  // The job set is empty, so only the session can hold the download back; the same request goes
  // through once the engine is off.
  app.engine_state.status = EngineStatus::active();
  carry_out_settings(app, download);
  EXPECT_EQ(jobs.size(), 1u) << "no download during a session";
  app.engine_state.status = EngineStatus::off();
  carry_out_settings(app, download);
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(app.update_status, "Downloading and checking the update\u2026");
  app.jobs_in_flight.clear();

  // From here each start is refused. The name must leave the job set again, or the row would stay
  // disabled with no job left to end it.
  spawn_works = false;
  for (const SettingsRequests& rq : {check, download}) {
    carry_out_settings(app, rq);
    EXPECT_FALSE(app.jobs_in_flight.contains("update"));
    EXPECT_EQ(app.update_status, kJobStartFailure);
    UpdateRow row = update_row(app.settings, app.jobs_in_flight, app.update_manifest.get(), app.update_status,
                               app.engine_state.status.kind);
    EXPECT_TRUE(row.enabled) << "the button works again";
  }
}

TEST_F(PagesApp, SwitchSavesTheSettingsDocument) {
  app.settings.duplicate = false;
  SettingsRequests rq;
  rq.save = true;
  carry_out_settings(app, rq);
  // Reads the file back instead of looking at app, so the switch has to have reached the disk.
  auto saved = store_load_settings(home_dir() / "user-settings.json");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->duplicate);
  EXPECT_EQ(saved->update_url, app.settings.update_url);
}

TEST_F(PagesApp, ReportInputComesFromTheWholeApp) {
  auto link = std::make_unique<FakeLink>();
  // The app takes ownership; this pointer stays valid because app.link is not replaced during the
  // test.
  FakeLink* l = link.get();
  app.link = std::move(link);
  app.engine_state.status = EngineStatus::active();
  app.engine_state.relay_label = "EU 1";
  app.engine_state.mtu = 1380;
  app.game_process = GameProcess{4242, "cs2.exe"};
  app.game_udp_endpoints = 3;
  app.settings.relays = {RelayProfile{"EU 1", "eu-west", "[Interface]\n", "", {}}};
  // Only the two tokens and the typed password are expected among the secrets, in that order; the
  // email is not.
  app.session = Auth{"acc-token", "ref-token", 4102444800, "ana@example.com"};
  app.password = "typed pw";
  struct Case {
    bool elevated, connected, want;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
  for (const auto& c : cases) {
    l->is_elevated = c.elevated;
    l->connected = c.connected;
    SupportReportInput in = support_report_input(app);
    // The report prints admin: true when the worker alone is connected, so the two flags are
    // judged together and not one by one.
    EXPECT_EQ(in.elevated || in.worker_connected, c.want) << c.elevated << c.connected;
    EXPECT_EQ(in.state.relay_label, "EU 1");
    EXPECT_EQ(in.state.mtu, 1380u);
    EXPECT_EQ(in.state.status.kind, Kind::Active);
    ASSERT_TRUE(in.game_process);
    EXPECT_EQ(*in.game_process, (std::pair<std::uint32_t, std::string>(4242, "cs2.exe")));
    EXPECT_EQ(in.game_udp_endpoints, 3u);
    EXPECT_EQ(in.relays.size(), 1u);
    EXPECT_EQ(in.secrets, (std::vector<std::string>{"acc-token", "ref-token", "typed pw"}));
    EXPECT_FALSE(in.now_text.empty());
  }
}

// The second argument is the entry clicked: clicking the open one closes it, and clicking another
// replaces it.
TEST(SupportPage, QuickFixesOpenOneAtATime) {
  EXPECT_EQ(after_quick_fix_click(std::nullopt, 1), 1u);
  EXPECT_EQ(after_quick_fix_click(1, 1), std::nullopt);
  EXPECT_EQ(after_quick_fix_click(1, 2), 2u);
  EXPECT_EQ(kQuickFixes[0].question, std::string("My ping is still high"));
}

TEST(SupportPage, DiscordAddressDecision) {
  struct Case {
    const char* url;
    // As root, a good address is shown for copying and not opened.
    bool root;
    LinkAction want;
  } cases[] = {
      {"https://discord.gg/abc", false, LinkAction::Open},
      {"HTTPS://discord.gg/abc", false, LinkAction::Open},
      {"https://discord.gg/abc", true, LinkAction::ShowToCopy},
      {"", false, LinkAction::Hide},
      {"http://discord.gg/abc", false, LinkAction::Hide},
      {"file:///etc/passwd", false, LinkAction::Hide},
      {"javascript:alert(1)", false, LinkAction::Hide},
      {"--help", false, LinkAction::Hide},
      {"https://", false, LinkAction::Hide},
      {"https:///path", false, LinkAction::Hide},
      {"https://a b", false, LinkAction::Hide},
      {"https://discord.gg/x\n--new-window", false, LinkAction::Hide},
  };
  // An address needs https in any letter case, a host, and no space or newline, or the link is
  // hidden. Other schemes and a leading dash are hidden too.
  for (const auto& c : cases) EXPECT_EQ(discord_link_action(c.url, c.root), c.want) << c.url << " root=" << c.root;
}

}  // namespace
}  // namespace trelvo
