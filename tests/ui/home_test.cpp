// The Home page's derived values: state, texts, layout, grades, plot scale and runs, glow,
// click effects, and the picker's order, widths and glide.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ui/home/game_picker.h"
#include "ui/home/home_panel.h"
#include "ui/home/home_state.h"
#include "ui/home/live_stats.h"
#include "ui/home/ping_plot.h"
#include "ui/home/power_button.h"

namespace trelvo {
namespace {

// Feeds hand-picked inputs to the functions behind the Home page and compares the results with
// literal values, so a changed rule, limit or wording shows up as a failed expectation. Time comes
// in as an argument, which lets the clock, plot and glow cases give the same result on each run.
// Most tests are independent tables or single calls. Two depend on the order of their steps: the
// motion test carries one CardMotion from call to call, and the last test changes a process-wide
// environment variable and clears it at the end.
TEST(HomeStateTest, FromEngineStatusAndFlags) {
  struct Case {
    EngineStatus status;
    HomeFlags flags;
    HomeState want;
  };
  HomeFlags all{true, true, true, "x"};
  // The rows pin the precedence. A status other than off decides alone, even with all flags set.
  // Under off the flags are taken in order: the first gives Connecting, the second
  // WaitingForPermission, and either the third or a message gives Problem. Setting several flags
  // at once proves that the earlier one wins.
  const Case cases[] = {
      {EngineStatus::active(), all, HomeState::On},
      {EngineStatus::disconnecting(), all, HomeState::TurningOff},
      {EngineStatus::connecting("Testing relays"), {}, HomeState::Connecting},
      {EngineStatus::off(), all, HomeState::Connecting},
      {EngineStatus::off(), {false, true, true, "x"}, HomeState::WaitingForPermission},
      {EngineStatus::off(), {false, false, true, std::nullopt}, HomeState::Problem},
      {EngineStatus::off(), {false, false, false, "Relay down"}, HomeState::Problem},
      {EngineStatus::off(), {}, HomeState::Off},
  };
  for (const auto& c : cases) EXPECT_EQ(home_state(c.status, c.flags), c.want) << fmt_engine_status(c.status);
  EXPECT_FALSE(switching_locked(HomeState::Off));
  EXPECT_FALSE(switching_locked(HomeState::Problem));
  EXPECT_TRUE(switching_locked(HomeState::On));
  EXPECT_TRUE(switching_locked(HomeState::WaitingForPermission));
}

TEST(HomeStateTest, BadgeAndStatusLines) {
  EXPECT_EQ(home_badge(HomeState::On, "", std::nullopt).text, "ON for ");
  EXPECT_TRUE(home_badge(HomeState::On, "Valorant", std::nullopt).dot);
  HomeBadge problem = home_badge(HomeState::Problem, "", std::nullopt);
  EXPECT_EQ(problem.text, "Couldn't connect. Try again.");
  EXPECT_TRUE(problem.dot);
  EXPECT_EQ(problem.colour, RED);
  // A supplied message replaces the default problem text.
  EXPECT_EQ(home_badge(HomeState::Problem, "", "No relay answered.").text, "No relay answered.");
  EXPECT_EQ(home_badge(HomeState::WaitingForPermission, "", std::nullopt).text, "Waiting for the system's permission");
  EXPECT_EQ(home_status_line(HomeState::WaitingForPermission, false, "", {}, 0), "Type your password when the system asks.");

  EXPECT_EQ(home_status_line(HomeState::Connecting, true, "", {}, 0), "Signing you in on our server…");
  EXPECT_EQ(home_status_line(HomeState::Connecting, false, "", {}, 0), "Getting your fast route ready.");
  // Without a start time the line has no clock, and a relay called "relay-x" adds no "via" part.
  EXPECT_EQ(home_status_line(HomeState::On, false, "relay-x", {}, 0), "Fast route active");
  // 3723 s is 1 h + 2 min + 3 s, hence 01:02:03. The relay's trailing number is dropped from the
  // shown place.
  EXPECT_EQ(home_status_line(HomeState::On, false, "Frankfurt 2", 1000, 1000 + 3723),
            "Fast route active · via Frankfurt · 01:02:03");
  // A clock that reads earlier than the start (4000 against 5000) shows zero, not a negative time.
  EXPECT_EQ(home_status_line(HomeState::On, false, "", 5000, 4000), "Fast route active · 00:00:00");
  // Hours run on past 24 and past two digits: 360005 s is 100 h and 5 s.
  EXPECT_EQ(format_running_time(100 * 3600 + 5), "100:00:05");
}

TEST(HomeStateTest, Layout) {
  HomeLayout tall = home_layout(0, 0, 1600, 700);
  // The content is at most 1200 wide and centred: (1600 - 1200) / 2 = 200 is left on each side.
  // The 900 wide page below stays under that limit and is used in full, from 10 to 910.
  EXPECT_FLOAT_EQ(tall.x0, 200);
  EXPECT_FLOAT_EQ(tall.x1, 1400);
  EXPECT_FLOAT_EQ(tall.lower_height, 300);
  EXPECT_FLOAT_EQ(tall.y0, 25);
  EXPECT_FLOAT_EQ(tall.card_centre, 230);
  HomeLayout low = home_layout(10, 40, 900, 400);
  EXPECT_FLOAT_EQ(low.x0, 10);
  EXPECT_FLOAT_EQ(low.x1, 910);
  EXPECT_FLOAT_EQ(low.lower_height, 156);
  EXPECT_FLOAT_EQ(low.y0, 40);
  // The 900 points less a gap of 14 leave 886, split 1 to 1.25 between the two parts, so the left
  // one ends at about 403.8.
  EXPECT_FLOAT_EQ(low.stats_right, 10 + 886 / 2.25f);
}

// The shown number is rounded; the grade always follows the unrounded value.
TEST(LiveStatsTest, GradeTables) {
  struct Case {
    double jitter, median, loss;
    const char *ping_text, *ping_word, *loss_text, *loss_word, *stab_text, *stab_word;
  };
  // Stability is 100 - 4 * jitter, never below 0: 2.5 gives 90, 7 gives 72, and 30 would give -20
  // and shows 0. Jitter 2.6 gives 89.6, which also shows as 90 but is already only "Steady". The
  // other values sit on or just past the grade limits in the same way.
  const Case cases[] = {
      {0, 60.0, 0, "60", "Excellent", "0", "Excellent", "100", "Very steady"},
      {2.5, 60.4, 0.34, "60", "Good", "0.3", "Excellent", "90", "Very steady"},
      {2.6, 150, 0.5, "150", "Fair", "0.5", "Good", "90", "Steady"},
      {30, 151, 1, "151", "Poor", "1", "Good", "0", "Very unsteady"},
      {10, 100, 5, "100", "Good", "5", "Poor", "60", "Unsteady"},
      {7, 101, 4.9, "101", "Fair", "5", "Fair", "72", "Unsteady"},
  };
  for (const auto& c : cases) {
    // The loss row must follow the loss given here, not a share worked out from the counts 10 and
    // 9.
    ProbeStats live{10, 9, c.median, 0, c.jitter, c.loss};
    LiveStats s = live_stats(HomeState::On, live, std::nullopt);
    ASSERT_TRUE(s.shown);
    EXPECT_EQ(s.rows[0].value, c.ping_text) << c.median;
    EXPECT_STREQ(s.rows[0].grade.word, c.ping_word) << c.median;
    EXPECT_EQ(s.rows[1].value, c.loss_text) << c.loss;
    EXPECT_STREQ(s.rows[1].grade.word, c.loss_word) << c.loss;
    EXPECT_EQ(s.rows[2].value, c.stab_text) << c.jitter;
    EXPECT_STREQ(s.rows[2].grade.word, c.stab_word) << c.jitter;
  }
  // The limits close on different sides: a loss of exactly 5 is already in the worst grade, while
  // a ping of exactly 150 still belongs to the better one.
  EXPECT_EQ(loss_grade(5).colour, RED);
  EXPECT_EQ(ping_grade(150).colour, AMBER);
}

TEST(LiveStatsTest, DownstreamLossAndHiddenValues) {
  ProbeStats live{10, 10, 30, 0, 1, 0};
  // The probe's own loss is 0, so the 2.5 passed separately is what reaches the loss row.
  LiveStats s = live_stats(HomeState::On, live, 2.5);
  EXPECT_EQ(s.rows[1].value, "2");  // 2.5 rounds to even
  EXPECT_STREQ(s.rows[1].grade.word, "Fair");
  live.received = 0;
  EXPECT_FALSE(live_stats(HomeState::On, live, std::nullopt).shown);
  // Restored so that the state alone explains why the next call hides the values.
  live.received = 10;
  EXPECT_FALSE(live_stats(HomeState::Connecting, live, std::nullopt).shown);
}

TEST(PingPlotTest, ScaleTable) {
  struct Case {
    double max_rtt, step, top;
  };
  // The top is four steps and must leave 5 percent above the largest ping: 76 * 1.05 = 79.8 fits
  // under 80, but 77 * 1.05 = 80.85 needs 100. Likewise 1904 gives 1999.2 and fits 2000, while
  // 1905 gives 2000.25 and jumps to 4000.
  const Case cases[] = {{25, 20, 80},     {76, 20, 80},     {77, 25, 100},   {190, 50, 200},
                        {191, 75, 300},   {380, 100, 400},  {570, 150, 600}, {761, 200, 800},
                        {952, 250, 1000}, {1904, 500, 2000}, {1905, 1000, 4000}};
  for (const auto& c : cases) {
    // The largest ping stands between a smaller one and a lost one, so neither the last sample nor
    // a missing value may set the scale.
    std::vector<PingSample> a{{0, 20.0}, {1, c.max_rtt}, {2, std::nullopt}}, b{{0, 22.0}};
    PlotScale s = plot_scale(a, b);
    EXPECT_DOUBLE_EQ(s.step, c.step) << c.max_rtt;
    EXPECT_DOUBLE_EQ(s.top, c.top) << c.max_rtt;
  }
  // With no samples the smallest scale is used.
  EXPECT_DOUBLE_EQ(plot_scale({}, {}).top, 80);
}

TEST(PingPlotTest, RunsSplitAtLostPings) {
  ImVec2 a(0, 0), b(300, 100);
  std::optional<double> lost;
  // Two runs, a lone answered ping between two lost ones, and a lone one at the end.
  std::vector<PingSample> s{{0, 10.0}, {1, 20.0}, {2, lost}, {3, 30.0}, {4, lost}, {5, 40.0}, {6, 50.0}, {7, 60.0},
                            {8, lost}, {9, 200.0}};
  PlotShapes shapes = plot_shapes(a, b, 9, 300, 100, s);
  // Samples 0 to 1 and 5 to 7 form the lines. The lone ping at 3 makes none, since a line needs
  // two points, and the one at 9 becomes the dot.
  ASSERT_EQ(shapes.lines.size(), 2u);
  EXPECT_EQ(shapes.lines[0].size(), 2u);
  EXPECT_EQ(shapes.lines[1].size(), 3u);
  ASSERT_TRUE(shapes.dot);
  EXPECT_FLOAT_EQ(shapes.dot->x, 300);
  EXPECT_FLOAT_EQ(shapes.dot->y, 0);  // above the scale: on the top edge
  // 300 s over 300 pixels is one pixel per second, so a sample 9 s old lies at 300 - 9 = 291. A
  // ping of 10 on a scale of 100 lies a tenth of the way up, at y = 90.
  EXPECT_FLOAT_EQ(shapes.lines[0][0].x, 291);
  EXPECT_FLOAT_EQ(shapes.lines[0][0].y, 90);
  // The dot marks only an answered newest ping; here the newest is lost, and the earlier answer
  // does not stand in for it.
  EXPECT_FALSE(plot_shapes(a, b, 9, 300, 100, {{1, 10.0}, {2, lost}}).dot);
}

TEST(PingPlotTest, TurnedOnLabelStaysInsideThePlot) {
  // The gap to the marker is 6: 944 + 6 + 50 is exactly 1000 and still fits. From 990 the label
  // would end at 1046, so it goes to 990 - 6 - 50 = 934.
  EXPECT_FLOAT_EQ(turned_on_label_left(500, 50, 1000), 506);  // beside the marker
  EXPECT_FLOAT_EQ(turned_on_label_left(944, 50, 1000), 950);  // just fits
  // Seconds after ON the marker is at the right edge: the label goes to its left.
  EXPECT_FLOAT_EQ(turned_on_label_left(990, 50, 1000), 934);
}

TEST(PingPlotTest, SampleSelection) {
  double now = 10'000;
  std::vector<PingSample> direct{{now - 300.1, 20.0}, {now - 300, 21.0}, {now - 250, 22.0}, {now - 100, 23.0}};
  PlotSeries off = select_plot_samples(HomeState::Off, {{0, 30.0}}, direct, now);
  EXPECT_TRUE(off.session.empty());
  EXPECT_FALSE(off.turned_on);
  // The window is 300 s with its edge included: the sample 300.1 s old drops out, the one exactly
  // 300 s old stays. While off, the history passed in is ignored.
  ASSERT_EQ(off.baseline.size(), 3u);
  EXPECT_DOUBLE_EQ(off.baseline[0].t, now - 300);

  std::vector<std::pair<double, std::optional<double>>> history;
  // 241 samples a second apart span 240 s. They are shifted so that the last falls on now, which
  // puts the turn-on at now - 240.
  for (int i = 0; i <= 240; ++i) history.emplace_back(i, 30.0);
  PlotSeries on = select_plot_samples(HomeState::On, history, direct, now);
  ASSERT_TRUE(on.turned_on);
  EXPECT_DOUBLE_EQ(*on.turned_on, now - 240);
  EXPECT_EQ(on.session.size(), 241u);
  EXPECT_DOUBLE_EQ(on.session.back().t, now);
  ASSERT_EQ(on.baseline.size(), 2u);  // only the samples before the turn
  history.clear();
  // This session began 360 s ago, before the window opens, so no direct sample precedes it in
  // view. Seconds 0 to 300 back, both ends included, leave 301 samples.
  for (int i = 0; i <= 360; ++i) history.emplace_back(i, 30.0);
  PlotSeries late = select_plot_samples(HomeState::On, history, direct, now);
  EXPECT_TRUE(late.baseline.empty());
  EXPECT_EQ(late.session.size(), 301u);
}

TEST(PowerButtonTest, GlowFollowsItsFormula) {
  // Peak of the pulse at t = 3 s, low at t = 0; the reach beyond 70 is not scaled by the press.
  auto peak = power_glow(3, 1), low = power_glow(0, 1), pressed = power_glow(3, 0.97f);
  ASSERT_EQ(peak.size(), 10u);
  EXPECT_NEAR(peak[0].radius, 110, 1e-3);
  EXPECT_NEAR(low[0].radius, 84, 1e-3);
  // Only the 70 shrinks with the press: 67.9 + 40 = 107.9, not 110 * 0.97 = 106.7.
  EXPECT_NEAR(pressed[0].radius, 40 + 70 * 0.97, 1e-3);
  // a = 0.0045 at the low: 79 * 0.0045 rounds to 0, 255 * 0.0045 to 1.
  EXPECT_EQ(low[0].colour, (Rgba{0, 1, 1, 1}));
  // Index 0 is the widest disc and 9 the innermost, so the glow grows denser towards the button.
  EXPECT_GT(peak[9].colour.a, peak[0].colour.a);
}

TEST(PowerButtonTest, GlowRingsBlendLikeTheDiscsOneAfterAnother) {
  // One blend of a ring's colour gives what blending the discs over it one by one gives on an 8-bit
  // target, within the rounding of those ten steps, on any ground.
  auto blend = [](int dst, ImU32 c, int shift) {
    double a = ((c >> IM_COL32_A_SHIFT) & 0xff) / 255.0, v = ((c >> shift) & 0xff) / 255.0;
    return static_cast<int>(std::lround(255 * (v * a) + dst * (1 - a)));
  };
  for (double t : {0.0, 1.3, 3.0})
    for (float s : {1.0f, 0.97f}) {
      auto discs = power_glow(t, s);
      auto rings = glow_rings(discs);
      // Each disc k gives two rings, 2k and 2k + 1.
      ASSERT_EQ(rings.size(), 2 * discs.size());
      EXPECT_EQ(rings[0].colour >> IM_COL32_A_SHIFT, 0u);  // the outer edge fades to nothing
      for (std::size_t i = 1; i < rings.size(); ++i) EXPECT_LE(rings[i].radius, rings[i - 1].radius);
      for (int ground : {0, 20, 128, 250})
        for (int shift : {IM_COL32_R_SHIFT, IM_COL32_G_SHIFT, IM_COL32_B_SHIFT}) {
          int stacked = ground;
          for (std::size_t k = 0; k < discs.size(); ++k) {
            stacked = blend(stacked, to_imgui(discs[k].colour), shift);
            // The ring is blended once onto the bare ground, while stacked has been through k + 1
            // blends. The ring's colour must therefore already contain discs 0 to k; drawing rings
            // on top of each other would count them twice.
            EXPECT_NEAR(blend(ground, rings[2 * k + 1].colour, shift), stacked, 3) << "disc " << k << " t " << t;
          }
        }
    }
}

TEST(PowerButtonTest, ClickEffects) {
  using enum HomeState;
  EXPECT_EQ(power_click_action(Off, false), PowerAction::TurnOn);
  EXPECT_EQ(power_click_action(Problem, false), PowerAction::TurnOn);
  // The flag matters here: the same state with false gives Disconnect.
  EXPECT_EQ(power_click_action(Connecting, true), PowerAction::None);
  EXPECT_EQ(power_click_action(Connecting, false), PowerAction::Disconnect);
  EXPECT_EQ(power_click_action(On, false), PowerAction::Disconnect);
  EXPECT_EQ(power_click_action(WaitingForPermission, false), PowerAction::None);
  EXPECT_EQ(power_click_action(TurningOff, false), PowerAction::None);
  // The straight distance from the centre counts: 75 is inside. The next point is only 56.6 away
  // on each axis but 56.6 * 1.414 = 80 in all, and is accepted only when the last argument is
  // true.
  EXPECT_TRUE(power_click_counts({100, 100}, {175, 100}, false));
  EXPECT_FALSE(power_click_counts({100, 100}, {156.6f, 156.6f}, false));  // 80 away, inside the square
  EXPECT_TRUE(power_click_counts({100, 100}, {156.6f, 156.6f}, true));
}

TEST(PowerButtonTest, WallCropKeepsItsPointInView) {
  WallCrop wide = wall_crop(1200, 250, 1920, 1080);  // the card is wider: full width, a band
  EXPECT_FLOAT_EQ(wide.uv0.x, 0);
  EXPECT_FLOAT_EQ(wide.uv1.x, 1);
  // Visible share of the image height: 1.778 / 4.8 = 0.37. Centred on 0.25, the band starts at
  // about 0.065.
  float h = (1920.0f / 1080) / (1200.0f / 250);
  EXPECT_NEAR(wide.uv1.y - wide.uv0.y, h, 1e-5);
  EXPECT_NEAR(wide.uv0.y, std::max(0.25f - h / 2, 0.0f), 1e-5);
  WallCrop tall = wall_crop(400, 250, 1920, 1080);
  float w = 1.6f / (1920.0f / 1080);
  // The visible width is 1.6 / 1.778 = 0.9. Centring on 0.8 would start at 0.35 and run past the
  // right edge, so the start is held at 1 - 0.9 = 0.1.
  EXPECT_NEAR(tall.uv0.x, std::min(0.8f - w / 2, 1 - w), 1e-5);
  EXPECT_FLOAT_EQ(tall.uv0.y, 0);
}

std::vector<NamedId> six_games() {
  return {{"lol", "League of Legends"}, {"valorant", "Valorant"}, {"cs2", "Counter-Strike 2"},
          {"dota2", "Dota 2"},          {"apex", "Apex Legends"}, {"rl", "Rocket League"}};
}

std::vector<std::string> ids(const std::vector<GameCard>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.id);
  return out;
}

TEST(GamePickerTest, OrderAndComingSoon) {
  // "rl" appears twice on purpose: its first place counts, and it must yield one card.
  std::vector<std::string> recent{"rl", "dota2", "apex", "rl"};
  EXPECT_TRUE(game_order("cs2", recent, "cs2", "rl"));
  EXPECT_TRUE(game_order("cs2", recent, "rl", "dota2"));
  // Neither game is current or recent, so neither comes before the other. Their cards then keep
  // the order of the input list, lol before valorant.
  EXPECT_FALSE(game_order("cs2", recent, "lol", "valorant"));  // equal keys

  auto cards = build_game_cards(six_games(), "cs2", recent);
  EXPECT_EQ(ids(strip_cards(cards)), (std::vector<std::string>{"cs2", "rl", "dota2", "apex"}));
  // Six playable games, then the seven built-in ones that the list does not offer; index 6 is the
  // first of those.
  ASSERT_EQ(cards.size(), 13u);
  EXPECT_EQ(ids(cards)[4], "lol");
  EXPECT_EQ(ids(cards)[5], "valorant");
  EXPECT_FALSE(cards[6].playable);
  EXPECT_EQ(cards[6].id, "deadlock");
  EXPECT_EQ(cards.back().title, "PUBG: Battlegrounds");

  // A game named like a built-in one under another id hides it; so does the same id.
  auto renamed = build_game_cards({{"my-val", "VALORANT"}}, "", {});
  for (const auto& c : renamed) EXPECT_NE(c.id, "valorant");
  // The 13 built-in cards lose one and gain "my-val", so the count stays. The titles match
  // although their case differs.
  EXPECT_EQ(renamed.size(), 13u);
  std::vector<NamedId> all;
  for (const auto& b : builtin_game_cards()) all.push_back({b.id, b.title});
  auto full = build_game_cards(all, "lol", {});
  EXPECT_EQ(full.size(), 13u);
  EXPECT_TRUE(std::all_of(full.begin(), full.end(), [](const GameCard& c) { return c.playable; }));
}

TEST(GamePickerTest, WidthSplit) {
  std::vector<GameCard> three{{"a", "A", true}, {"b", "B", true}, {"c", "C", true}};
  auto slots = strip_layout(100, 1000, three, "b");
  ASSERT_EQ(slots.size(), 3u);
  // Taken off the strip are 104 at its right end, the gap of 10 before that, and two gaps of 10
  // between the three cards. The 866 left is shared 1 : 1.6 : 1, with the chosen card "b" the wide
  // one.
  float room = 1000 - 104 - 10 - 20;
  EXPECT_FLOAT_EQ(slots[0].width, room / 3.6f);
  EXPECT_FLOAT_EQ(slots[1].width, 1.6f * room / 3.6f);
  EXPECT_FLOAT_EQ(slots[0].x, 100);
  EXPECT_FLOAT_EQ(slots[1].x, 100 + slots[0].width + 10);
  EXPECT_FLOAT_EQ(slots[2].x + slots[2].width + 10 + 104, 1100);
}

TEST(GamePickerTest, MotionStepEasesAndRestarts) {
  CardMotion m{0, 0, 100, 100, 1};
  CardPlace settled = step_motion(m, {0, 100}, 0.016f, 0.2f);
  EXPECT_FLOAT_EQ(settled.x, 0);
  EXPECT_FLOAT_EQ(settled.remaining, 0);
  // A new target restarts from where the card stands, drawn there this frame.
  CardPlace start = step_motion(m, {200, 160}, 0.016f, 0.2f);
  EXPECT_FLOAT_EQ(start.x, 0);
  EXPECT_FLOAT_EQ(m.t, 0);
  // Remaining adds both distances: 200 in position and 60 in width.
  EXPECT_FLOAT_EQ(start.remaining, 260);
  // A stalled frame advances at most 0.034 s: e = 1 - (1 - 0.17)^4.
  CardPlace next = step_motion(m, {200, 160}, 1.0f, 0.2f);
  // 0.034 / 0.2 = 0.17 of the way in time eases to about 0.525, so x is near 105 and the width
  // near 131.5. Without the cap, a frame of 1 s would finish the whole glide at once.
  float e = 1 - std::pow(1 - 0.17f, 4.0f);
  EXPECT_NEAR(next.x, 200 * e, 1e-3);
  EXPECT_NEAR(next.width, 100 + 60 * e, 1e-3);
  // Ten more steps of 0.17 after the first go past 1; t must stop at 1 and the card land exactly
  // on its target.
  for (int i = 0; i < 10; ++i) next = step_motion(m, {200, 160}, 0.034f, 0.2f);
  EXPECT_FLOAT_EQ(m.t, 1);
  EXPECT_FLOAT_EQ(next.x, 200);
}

TEST(GamePickerTest, SlowAnimationFromEnvironment) {
  // Clears any value inherited from the shell. The expectations differ from call to call, so the
  // variable has to be read each time and not remembered.
  unsetenv("TRELVOHQ_TEST_SLOW");
  EXPECT_FLOAT_EQ(card_animation_time(), 0.2f);
  setenv("TRELVOHQ_TEST_SLOW", "", 1);
  EXPECT_FLOAT_EQ(card_animation_time(), 4.0f);
  // The byte 0xff cannot occur in UTF-8, and such a value counts as not set. The final argument 1
  // makes setenv replace the earlier value.
  setenv("TRELVOHQ_TEST_SLOW", "\xff", 1);
  EXPECT_FLOAT_EQ(card_animation_time(), 0.2f);
  // The environment belongs to the whole process, so a value left behind would slow the animation
  // for tests run later in it.
  unsetenv("TRELVOHQ_TEST_SLOW");
}

}  // namespace
}  // namespace trelvo
