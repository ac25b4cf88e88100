// The tray steps of the frame logic: a recording icon, a fake engine link, window and clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "icon_art/icon.h"
#include "ui/logic.h"
#include "ui/tray.h"
#include "fakes.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using Kind = EngineStatus::Kind;

class RecordingIcon : public TrayIcon {
 public:
  std::vector<std::vector<std::uint8_t>> icons;
  std::vector<std::string> tooltips;
  std::vector<std::pair<std::string, std::string>> texts;
  Status set_icon(const std::vector<std::uint8_t>& rgba, std::uint32_t) override {
    icons.push_back(rgba);
    return {};
  }
  Status set_tooltip(const std::string& text) override {
    tooltips.push_back(text);
    return {};
  }
  Status set_item_text(const std::string& id, const std::string& text) override {
    texts.emplace_back(id, text);
    return {};
  }
  std::string bus_name() const override { return ":1.1"; }
};

TrayIconEvent click(TrayButton button) {
  TrayIconEvent e;
  e.button = button;
  return e;
}

class TraySteps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_private_home("trelvo-tray-logic"); }

  void SetUp() override {
    take_tray_events();
    auto [tx, rx] = make_channel<UiMsg>();
    app.jobs_tx = std::move(tx);
    app.jobs_rx = std::move(rx);
    app.spawn = [this](std::function<void()>) { return ++jobs, true; };
    app.now = [this] { return clock; };
    auto l = std::make_unique<FakeLink>();
    link = l.get();
    app.link = std::move(l);
    window.minimised = true;  // so a summons must restore it
    app.window = &window;
    app.settings = default_settings();
    app.session = Auth{"a", "r", 4102444800, "ana@example.com"};
    app.network = Network{};
    auto i = std::make_unique<RecordingIcon>();
    icon = i.get();
    TrayState tray;
    tray.icon = std::move(i);
    tray.open_id = "1", tray.toggle_id = "2", tray.quit_id = "4", tray.toggle_item = "2";
    app.tray = std::move(tray);
  }

  void frame(Kind status) {
    link->state.status.kind = status;
    window.repaint = window.logic = 1e9;
    app_logic(app);
  }
  void advance(double s) {
    clock += std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(s));
  }
  // Through the handlers the tray thread calls.
  void queue(TrayIconEvent e) { on_tray_icon_event(wake, e); }
  void queue(const char* item) { on_tray_menu_event(wake, item); }

  App app;
  FakeLink* link = nullptr;
  RecordingIcon* icon = nullptr;
  FakeWindow window;
  int jobs = 0, wakes = 0;
  std::function<void()> wake = [this] { ++wakes; };
  Instant clock = Instant() + std::chrono::hours(1);
};

TEST_F(TraySteps, EventsReachTheirActions) {
  // Hidden in the tray: a right click does nothing, the icon's primary click brings it back.
  app.hidden = true, window.visible = false;
  queue(click(TrayButton::Right));
  frame(Kind::Off);
  EXPECT_FALSE(window.visible);
  queue(click(TrayButton::Left));
  frame(Kind::Off);
  EXPECT_TRUE(window.visible && window.focused && !window.minimised && !app.hidden);

  app.hidden = true, window.visible = false;
  queue("1");
  frame(Kind::Off);
  EXPECT_TRUE(window.visible && !app.hidden) << "Open";

  // Turn ON while Off starts the connect job and clears the problem; while Connecting it
  // turns off.
  app.problem = true;
  queue("2");
  frame(Kind::Off);
  EXPECT_TRUE(app.connect_pending);
  EXPECT_EQ(jobs, 1);
  EXPECT_FALSE(app.problem);
  queue("2");
  frame(Kind::Connecting);
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Cmd::Disconnect>(link->sent[0].value));
  EXPECT_EQ(jobs, 1);

  // Quit twice starts one quit; the events of one frame are taken in order.
  queue("4");
  queue("4");
  frame(Kind::Connecting);
  ASSERT_TRUE(app.quit_started);
  EXPECT_TRUE(link->shut);
  Instant first = *app.quit_started;
  advance(1);
  queue("4");
  frame(Kind::Off);
  EXPECT_EQ(*app.quit_started, first);
  EXPECT_TRUE(take_tray_events().empty());
  EXPECT_EQ(wakes, 8) << "every event wakes the window";
}

TEST_F(TraySteps, MenuEventsWithoutATrayAreDropped) {
  app.tray.reset();
  app.hidden = true, window.visible = false;
  queue("4");
  frame(Kind::Off);
  EXPECT_FALSE(app.quit_started);
  EXPECT_FALSE(window.visible);
  EXPECT_TRUE(take_tray_events().empty());
}

TEST_F(TraySteps, IconTooltipAndToggleFollowTheEngine) {
  frame(Kind::Off);
  ASSERT_EQ(icon->icons.size(), 1u);
  EXPECT_EQ(icon->icons.back(), render_app_icon(32, IconOff, true));
  EXPECT_EQ(icon->tooltips, std::vector<std::string>{"Trelvo · OFF"});
  EXPECT_EQ(icon->texts.back(), (std::pair<std::string, std::string>{"2", "Turn ON"}));
  frame(Kind::Off);
  EXPECT_EQ(icon->icons.size(), 1u) << "nothing changed, nothing is redrawn";
  EXPECT_EQ(icon->tooltips.size(), 1u);
  EXPECT_GT(window.repaint, 0.15);

  // The helper starting: Connecting… and a blink at 150 ms repaints; the menu still offers ON.
  link->launching = true;
  clock = Instant() + std::chrono::milliseconds(1200300);  // floor(t / 0.6) even: the chosen variant
  frame(Kind::Off);
  EXPECT_EQ(icon->tooltips.back(), "Trelvo · Connecting…");
  EXPECT_EQ(icon->icons.back(), render_app_icon(32, IconConnecting, true));
  EXPECT_LE(window.repaint, 0.15);
  advance(0.6);
  frame(Kind::Off);
  EXPECT_EQ(icon->icons.back(), render_app_icon(32, IconOff, true)) << "the blink's other half";
  EXPECT_EQ(icon->texts.back().second, "Turn ON");
  // The engine takes over with the same tooltip: the item now turns off.
  link->launching = false;
  advance(0.6);
  frame(Kind::Connecting);
  EXPECT_EQ(icon->tooltips.size(), 2u);
  EXPECT_EQ(icon->texts.back().second, "Turn OFF");
  EXPECT_EQ(icon->icons.back(), render_app_icon(32, IconConnecting, true));

  link->state.game = "Rift Arena";
  frame(Kind::Active);
  EXPECT_EQ(icon->tooltips.back(), "Trelvo · ON · Rift Arena");
  EXPECT_EQ(icon->icons.back(), render_app_icon(32, IconOn, true));
  frame(Kind::Disconnecting);
  EXPECT_EQ(icon->tooltips.back(), "Trelvo · Turning off…");

  // Connecting straight back to Off is a problem; so is a connection error alone.
  frame(Kind::Connecting);
  frame(Kind::Off);
  EXPECT_EQ(icon->tooltips.back(), "Trelvo · Problem, click to see");
  EXPECT_EQ(icon->icons.back(), render_app_icon(32, IconProblem, true));
  EXPECT_EQ(icon->texts.back().second, "Turn ON");
  app.problem = false;
  app.last_error = "No relay is free.";
  std::size_t tips = icon->tooltips.size();
  frame(Kind::Off);
  EXPECT_EQ(icon->tooltips.size(), tips) << "still the problem state";
  app.last_error.reset();
  frame(Kind::Off);
  EXPECT_EQ(icon->tooltips.back(), "Trelvo · OFF");
}

TEST_F(TraySteps, CloseGoesToTheTrayOnlyWithOneAndTheSetting) {
  struct Case {
    const char* what;
    bool has_tray, close_to_tray, quitting;
    bool want_hidden, want_quit;
    double want_repaint;
  } cases[] = {
      {"tray and setting", true, true, false, true, false, 1e9},
      {"setting off", true, false, false, false, true, 0},
      {"no tray", false, true, false, false, true, 0},
      {"already quitting", true, true, true, false, true, 0.1},
  };
  for (const auto& c : cases) {
    SetUp();
    window = FakeWindow{};
    app.hidden = false;
    app.quit_started.reset();
    if (!c.has_tray) app.tray.reset();
    app.settings.close_to_tray = c.close_to_tray;
    if (c.quitting) app.quit_started = clock;
    window.close_req = true;
    frame(Kind::Off);
    EXPECT_FALSE(window.close_req) << c.what << ": the request is always cancelled";
    EXPECT_EQ(app.hidden, c.want_hidden) << c.what;
    EXPECT_EQ(!window.visible, c.want_hidden) << c.what;
    EXPECT_EQ(app.quit_started.has_value(), c.want_quit) << c.what;
    EXPECT_EQ(link->shut, c.want_quit && !c.quitting) << c.what;
    EXPECT_EQ(window.repaint, c.want_repaint) << c.what;
  }
}

// What wakes the window by itself, apart from input, the tray, the engine link and the jobs:
// a hidden one only while a session needs its game's processes watched or its account data
// are missing; a signed-out one for nothing but the link poll when no file watch does it.
TEST_F(TraySteps, OnlyWhatTheScreenOrASessionNeedsWakesTheWindow) {
  struct Case {
    const char* what;
    bool hidden, signed_in, network;
    Kind status;
    double want_repaint, want_logic;
  } cases[] = {
      {"shown, signed in", false, true, true, Kind::Off, 0.25, 1e9},
      {"shown, signed out", false, false, true, Kind::Off, 1e9, 0.8},
      {"hidden, OFF", true, true, true, Kind::Off, 1e9, 1e9},
      {"hidden, ON", true, true, true, Kind::Active, 1e9, 2.0},
      {"hidden, signed out", true, false, true, Kind::Off, 1e9, 1e9},
      {"hidden, no account data yet", true, true, false, Kind::Off, 1e9, 20.5},
  };
  for (const auto& c : cases) {
    app.hidden = c.hidden;
    if (!c.signed_in) app.session.reset();
    if (!c.network) app.network.reset();
    app.load_timer = clock;
    frame(c.status);  // the tooltip settles
    frame(c.status);
    EXPECT_EQ(window.repaint, c.want_repaint) << c.what;
    EXPECT_NEAR(window.logic, c.want_logic, 1e-6) << c.what;
    app.session = Auth{"a", "r", 4102444800, "ana@example.com"};
    app.network = Network{};
  }
}

}  // namespace
}  // namespace trelvo
