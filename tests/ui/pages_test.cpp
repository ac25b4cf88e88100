// The Settings page's update row and results, and the Support page's decisions.
#include <gtest/gtest.h>

#include <memory>

#include "ui/settings_page.h"
#include "ui/support_page.h"

namespace trelvo {
namespace {

using Kind = EngineStatus::Kind;

TEST(SettingsPage, UpdateRowInEachState) {
  Manifest m{.version = "0.2.0", .url = "https://u/x", .sha256 = "", .notes = "Faster."};
  Settings with_url = default_settings();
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
    UpdateRow r = update_row(c.settings, c.jobs, c.manifest, c.status, c.engine);
    EXPECT_EQ(r.shown, c.want.shown) << c.name;
    if (!r.shown) continue;
    EXPECT_EQ(r.help, c.want.help) << c.name;
    EXPECT_EQ(r.button, c.want.button) << c.name;
    EXPECT_EQ(r.primary, c.want.primary) << c.name;
    EXPECT_EQ(r.enabled, c.want.enabled) << c.name;
    EXPECT_EQ(r.spinner, c.want.spinner) << c.name;
  }
  EXPECT_EQ(trimmed_update_url(with_url), "https://updates.example/manifest.json");
}

TEST(SettingsPage, CheckResultsGiveTheirTexts) {
  PagesState pages;
  std::set<std::string> jobs = {"update", "load"};
  apply_update_check(jobs, pages, UiMsg::UpdateCheck{});
  EXPECT_EQ(jobs, (std::set<std::string>{"load"}));
  EXPECT_EQ(pages.update_status, "You have the latest version (0.1.0).");
  EXPECT_FALSE(pages.update_manifest);

  auto m = std::make_shared<const Manifest>(Manifest{.version = "0.3.1", .url = "", .sha256 = "", .notes = "Fixes."});
  apply_update_check(jobs, pages, UiMsg::UpdateCheck{m});
  EXPECT_EQ(pages.update_status, "Version 0.3.1 is available. Fixes.");
  ASSERT_TRUE(pages.update_manifest);
  EXPECT_EQ(pages.update_manifest->version, "0.3.1");

  jobs.insert("update");
  apply_update_check(jobs, pages, UiMsg::UpdateCheck{fail("the update server could not be reached")});
  EXPECT_FALSE(jobs.contains("update"));
  EXPECT_EQ(pages.update_status, "the update server could not be reached");
}

TEST(SupportPage, QuickFixesOpenOneAtATime) {
  EXPECT_EQ(after_quick_fix_click(std::nullopt, 1), 1u);
  EXPECT_EQ(after_quick_fix_click(1, 1), std::nullopt);
  EXPECT_EQ(after_quick_fix_click(1, 2), 2u);
  EXPECT_EQ(kQuickFixes[0].question, std::string("My ping is still high"));
}

TEST(SupportPage, DiscordAddressDecision) {
  struct Case {
    const char* url;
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
  for (const auto& c : cases) EXPECT_EQ(discord_link_action(c.url, c.root), c.want) << c.url << " root=" << c.root;
}

}  // namespace
}  // namespace trelvo
