#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "imgui_fixture.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace trelvo {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

TEST(ArcPoints, EndsOnTheAnglesWithOnePointPerSegmentPlusOne) {
  auto pts = arc_points(ImVec2(10, 20), 5, 0, kPi / 2, 32);
  ASSERT_EQ(pts.size(), 33u);
  EXPECT_NEAR(pts.front().x, 15, 1e-4);
  EXPECT_NEAR(pts.front().y, 20, 1e-4);
  EXPECT_NEAR(pts.back().x, 10, 1e-4);
  EXPECT_NEAR(pts.back().y, 25, 1e-4);  // y grows downwards: a quarter turn clockwise on screen
  EXPECT_NEAR(pts[16].x, 10 + 5 * std::cos(kPi / 4), 1e-4);
}

TEST(GradientStrip, TwoVerticesPerStopJoinedByTwoTriangles) {
  const Rgba a{255, 0, 0, 255}, b{0, 0, 128, 128}, c{0, 255, 0, 255};
  Mesh m = gradient_strip_mesh(ImVec2(10, 5), ImVec2(110, 25), {{0, a}, {0.25f, b}, {1, c}});
  ASSERT_EQ(m.points.size(), 6u);
  EXPECT_FLOAT_EQ(m.points[2].x, 35);
  EXPECT_FLOAT_EQ(m.points[2].y, 5);
  EXPECT_FLOAT_EQ(m.points[3].y, 25);
  EXPECT_EQ(m.colours[2], b);
  EXPECT_EQ(m.colours[3], b);
  EXPECT_EQ(m.indices.size(), 12u);
  EXPECT_TRUE(gradient_strip_mesh(ImVec2(0, 0), ImVec2(1, 1), {{0, a}}).indices.empty());
}

TEST(MaskCorners, FourFansOfTenTrianglesOutsideTheRounding) {
  auto meshes = corner_mask_meshes(ImVec2(0, 0), ImVec2(100, 50), 10, rgb(0x0b0f17));
  ASSERT_EQ(meshes.size(), 4u);
  const ImVec2 corners[] = {{0, 0}, {100, 0}, {100, 50}, {0, 50}};
  // The arc's first point per corner: top-left at 180°, top-right at 270°, bottom-right at 0°,
  // bottom-left at 90°.
  const ImVec2 first[] = {{0, 10}, {90, 0}, {100, 40}, {10, 50}};
  const ImVec2 last[] = {{10, 0}, {100, 10}, {90, 50}, {0, 40}};
  for (int i = 0; i < 4; ++i) {
    const Mesh& m = meshes[i];
    ASSERT_EQ(m.points.size(), 12u);
    EXPECT_EQ(m.indices.size(), 30u);
    EXPECT_FLOAT_EQ(m.points[0].x, corners[i].x);
    EXPECT_FLOAT_EQ(m.points[0].y, corners[i].y);
    EXPECT_NEAR(m.points[1].x, first[i].x, 1e-3) << i;
    EXPECT_NEAR(m.points[1].y, first[i].y, 1e-3) << i;
    EXPECT_NEAR(m.points[11].x, last[i].x, 1e-3) << i;
    EXPECT_NEAR(m.points[11].y, last[i].y, 1e-3) << i;
    EXPECT_EQ(m.colours[5], rgb(0x0b0f17));
  }
}

TEST(GradientRing, CyanTopLeftToBlueBottomRight) {
  ImVec2 c(50, 50);
  // The ring's top-left segment (225°-230°) lies at t ≈ 0.147, its bottom-right one (45°-50°) at
  // t ≈ 0.853: close to the two end colours, on either side of the middle stop at 0.45.
  Rgba tl = gradient_ring_colour(c, 40, 45), br = gradient_ring_colour(c, 40, 9);
  EXPECT_EQ(tl, (Rgba{125, 216, 255, 255}));
  EXPECT_EQ(br, (Rgba{42, 96, 238, 255}));
  // Round about 0° the ring is past the middle stop: t ≈ 0.74.
  EXPECT_EQ(gradient_ring_colour(c, 40, 71), (Rgba{48, 117, 243, 255}));
  // The mid-stop colour itself where t = 0.45 is reached (between segments 60 and 62).
  Rgba mid = gradient_ring_colour(c, 40, 61);
  EXPECT_NEAR(mid.r, 63, 3);
  EXPECT_NEAR(mid.g, 169, 8);
}

TEST(MatchCityName, FirstTableCityAnywhereInTheLabel) {
  struct Case {
    const char* label;
    std::optional<std::string> want;
  } cases[] = {
      {"relay frankfurt-2", "Frankfurt"},  {"ZURICH 1", "Zurich"},          {"London and Paris", "Paris"},
      {"Tokyo", std::nullopt},             {"", std::nullopt},              {"MARSEILLE-Ü", "Marseille"},
      {"Wien (Vienna)", "Vienna"},              {"ISTANBUL", "Istanbul"},
  };
  for (const Case& c : cases) EXPECT_EQ(match_city_name(c.label), c.want) << c.label;
}

class Widgets : public testing::ImGuiFixture {};

// Cyrillic and Han typed into a field: their glyphs are in the atlas before the frame that
// puts them into the field is built, with no other text on screen asking for them.
TEST_F(Widgets, TypedCharactersOfOtherScriptsJoinTheAtlasBeforeTheirFrame) {
  ImGuiIO& io = ImGui::GetIO();
  ASSERT_EQ(font(Family::Proportional, 14)->FindGlyphNoFallback(u'ж'), nullptr);
  io.AddInputCharacter(u'ж');
  io.AddInputCharacter(u'汉');
  io.AddInputCharacter(u'漢');  // beyond the common set
  note_typed_characters();
  ASSERT_TRUE(grow_fonts());
  for (ImWchar c : {u'ж', u'汉', u'漢'})
    EXPECT_NE(font(Family::Proportional, 14)->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c;
  EXPECT_EQ(io.InputQueueCharacters.Size, 3) << "the characters still reach the field";
}

TEST_F(Widgets, BadgeWidthFollowsItsText) {
  float w = 0, w_dot = 0;
  frame([&] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    w = draw_badge(dl, 10, 10, "Connecting…", TEXT, PANEL, LINE, false);
    w_dot = draw_badge(dl, 10, 50, "Connecting…", TEXT, PANEL, LINE, true);
  });
  float text = text_size("Connecting…", Family::Rx600, 13).x;
  EXPECT_FLOAT_EQ(w, text + 28);
  EXPECT_FLOAT_EQ(w_dot, text + 44);
}

TEST_F(Widgets, DisabledButtonIgnoresClicks) {
  int clicks_enabled = 0, clicks_disabled = 0;
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(100, 100));
    clicks_enabled += primary_button("Go", true, 100, 42, true) ? 1 : 0;
    ImGui::SetCursorScreenPos(ImVec2(100, 200));
    clicks_disabled += primary_button("Stop", false, 100, 41.9f, false) ? 1 : 0;
  };
  for (ImVec2 p : {ImVec2(150, 120), ImVec2(150, 220)}) {
    frame(draw, p, false);
    frame(draw, p, true);
    frame(draw, p, false);
  }
  EXPECT_EQ(clicks_enabled, 1);
  EXPECT_EQ(clicks_disabled, 0);
}

TEST_F(Widgets, WipedSecretLeavesNoBytes) {
  std::string secret = "hunter2-very-secret";
  secret.reserve(256);
  const char* buf = secret.data();
  std::size_t cap = secret.capacity();
  wipe_secret(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), buf);  // wiped in place
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(buf[i], 0) << i;
}

}  // namespace
}  // namespace trelvo
