#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>

#include "brand/palette.h"
#include "brand/theme.h"
#include "brand/toggle.h"
#include "imgui_fixture.h"

namespace trelvo {
namespace {

using testing::ImGuiFixture;

TEST(Palette, PremultipliedBytesBecomeTheColourTheyMean) {
  // ACCENT at alpha 89: premultiplied (28, 76, 89, 89) is ACCENT itself, straight.
  EXPECT_EQ(to_imgui(Rgba{28, 76, 89, 89}), IM_COL32(80, 218, 255, 89));
  EXPECT_EQ(to_imgui(BG), IM_COL32(0x0b, 0x0f, 0x17, 255));
  EXPECT_EQ(to_imgui(Rgba{0, 0, 0, 0}), 0u);
  EXPECT_EQ(at_opacity(LINE, 0.5), (Rgba{17, 22, 30, 128}));
}

TEST(ToggleLook, InterpolatesTrackKnobAndBorder) {
  ToggleLook off = toggle_look(0), on = toggle_look(1), mid = toggle_look(0.5f);
  EXPECT_EQ(off.track, PANEL_RAISED);
  EXPECT_EQ(on.track, ACCENT);
  EXPECT_EQ(mid.track, (Rgba{53, 126, 153, 255}));
  EXPECT_EQ(off.knob, TEXT_MUTED);
  EXPECT_EQ(on.knob, ON_ACCENT);
  EXPECT_EQ(off.border, LINE);
  EXPECT_EQ(on.border.a, 0);  // fully on: no border
  EXPECT_EQ(mid.border, (Rgba{17, 22, 30, 128}));
  EXPECT_FLOAT_EQ(off.knob_x, 11);
  EXPECT_FLOAT_EQ(on.knob_x, 29);
}

class Fonts : public ImGuiFixture {};

TEST_F(Fonts, FamiliesAreBakedWithTheWindowsCharacters) {
  struct Case {
    Family family;
    float size;
    const char* file;
  } cases[] = {{Family::Rx600, 22, "readex-600"}, {Family::Proportional, 14, "readex-400"},
               {Family::Rx700, 30, "readex-700"}, {Family::Num, 16, "jbmono-700"}};
  for (const Case& c : cases) {
    ImFont* f = font(c.family, c.size);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f->FontSize, c.size);
    EXPECT_EQ(std::string(f->ConfigData->Name).rfind(c.file, 0), 0u) << f->ConfigData->Name;
    for (ImWchar ch : {ImWchar(u'—'), ImWchar(u'…'), ImWchar(u'·'), ImWchar(u'é')})
      EXPECT_NE(f->FindGlyphNoFallback(ch), nullptr) << c.file << " lacks " << ch;
  }
  EXPECT_EQ(font(TextStyle::Heading), font(Family::Rx600, 22));
  // "num": JetBrains Mono first, then Readex Pro 400 merged for what the monospace font lacks.
  EXPECT_EQ(std::string(font(Family::Num, 16)->ConfigData[1].Name).rfind("readex-400", 0), 0u);
  EXPECT_EQ(ImGui::GetStyle().ItemSpacing.x, 8);
  EXPECT_EQ(ImGui::GetStyle().FrameBorderSize, 1);
}

// Text from outside (names, log lines) in other scripts finds its glyphs in the fallback fonts
// of every family; monospace text is JetBrains Mono, with "…".
TEST_F(Fonts, OtherScriptsAndSymbolsFallBackToDebianFonts) {
  // The atlas takes other scripts in once text to be drawn holds one, Han and kana apart.
  EXPECT_EQ(font(Family::Proportional, 13)->FindGlyphNoFallback(u'Ж'), nullptr);
  note_text("Frankfurt 2, Berlin");
  EXPECT_FALSE(grow_fonts());
  note_text("Αθήνα");
  ASSERT_TRUE(grow_fonts());
  EXPECT_FALSE(grow_fonts());
  const Family families[] = {Family::Proportional, Family::Rx500, Family::Rx600, Family::Rx700, Family::Monospace};
  const ImWchar wanted[] = {u'Ж', u'λ', u'ő', u'ạ', u'✓', u'→', u'…'};
  for (Family fam : families)
    for (ImWchar ch : wanted) {
      ImFont* f = font(fam, 13);
      EXPECT_NE(f->FindGlyphNoFallback(ch), nullptr) << f->ConfigData->Name << " lacks U+" << std::hex << ch;
    }
  EXPECT_EQ(font(Family::Proportional, 13)->FindGlyphNoFallback(u'中'), nullptr);
  note_text("原神");
  ASSERT_TRUE(grow_fonts());
  EXPECT_NE(font(Family::Proportional, 13)->FindGlyphNoFallback(u'中'), nullptr);
  EXPECT_NE(font(TextStyle::Monospace)->FindGlyphNoFallback(u'中'), nullptr);
  // A title or letter icon at a size without Han takes a font that has it, not "?", and from
  // the next atlas on the glyphs it drew are baked at every size; so is Han beyond the common
  // set (漢).
  EXPECT_EQ(font(Family::Proportional, 13)->FindGlyphNoFallback(u'漢'), nullptr);
  for (Family fam : families) {
    EXPECT_NE(font_for("原神", fam, 30)->FindGlyphNoFallback(u'原'), nullptr);
    EXPECT_EQ(font_for("Танки", fam, 30), font(fam, 30));
  }
  font_for("漢", Family::Proportional, 13);
  ASSERT_TRUE(grow_fonts());
  EXPECT_FALSE(grow_fonts());
  for (Family fam : families) {
    EXPECT_NE(font(fam, 30)->FindGlyphNoFallback(u'原'), nullptr);
    EXPECT_EQ(font_for("原神", fam, 30), font(fam, 30));
  }
  EXPECT_NE(font(Family::Proportional, 13)->FindGlyphNoFallback(u'漢'), nullptr);
  EXPECT_NE(font(Family::Rx600, 13)->FindGlyphNoFallback(u'Ж'), nullptr);
  EXPECT_EQ(std::string(font(TextStyle::Monospace)->ConfigData->Name).rfind("jbmono-400", 0), 0u);
}

// Standard widgets are the 30-pt minimum high with the body text.
TEST_F(Fonts, StandardWidgetsAre30PointsHigh) {
  float height = 0;
  frame([&] {
    ImGui::Button("Copy");
    height = ImGui::GetItemRectSize().y;
  });
  EXPECT_FLOAT_EQ(height, 30);
  EXPECT_EQ(ImGui::GetStyle().FramePadding.x, 14);
}

class Toggle : public ImGuiFixture {
 protected:
  // The knob's centre: the last filled circle of the window's draw list.
  float knob_x() {
    ImDrawList* dl = ImGui::FindWindowByName("test")->DrawList;
    int n = dl->VtxBuffer.Size, count = 0;
    float sum = 0;
    for (int i = n - 48; i < n; ++i, ++count) sum += dl->VtxBuffer[i].pos.x;
    return sum / count - 100;
  }
};

TEST_F(Toggle, ClickFlipsOnceAndTheKnobTravelsIn012Seconds) {
  bool on = false;
  int changed = 0;
  auto draw = [&] { changed += toggle_switch("##t", on) ? 1 : 0; };
  frame(draw);
  EXPECT_NEAR(knob_x(), 11, 0.5);
  frame(draw, ImVec2(110, 110), true);
  frame(draw, ImVec2(110, 110), false);  // released over the switch: one click
  EXPECT_TRUE(on);
  EXPECT_EQ(changed, 1);
  // Halfway after 0.06 s, at the right end after 0.12 s, and no further change.
  float x = knob_x();
  for (int i = 0; i < 5; ++i) frame(draw, ImVec2(110, 110), false, 0.01f);
  EXPECT_NEAR(knob_x(), x + 0.05f / 0.12f * 18, 1.0);
  for (int i = 0; i < 10; ++i) frame(draw, ImVec2(110, 110), false, 0.01f);
  EXPECT_NEAR(knob_x(), 29, 0.5);
  (void)take_animation_running();
  frame(draw, ImVec2(110, 110), false, 0.01f);
  EXPECT_FALSE(take_animation_running());  // settled: no faster repaint asked for
  EXPECT_EQ(changed, 1);
}

}  // namespace
}  // namespace trelvo
