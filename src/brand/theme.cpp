#include "brand/theme.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "brand/fonts_data.h"
#include "brand/palette.h"
#include "core/log.h"

namespace trelvo {
namespace {

// Every character the window's texts use: Latin, the general punctuation (— … · “ ” •),
// arrows, the minus sign and check marks.
const ImWchar kGlyphs[] = {0x0020, 0x017F, 0x2010, 0x205E, 0x2190, 0x21FF, 0x2212, 0x2212, 0x2713, 0x2717, 0};
// What DejaVu adds where the first font has nothing: the rest of Latin (Vietnamese included),
// Greek, Cyrillic and the common symbols. Outside text (game, city and relay names, log lines)
// can hold any of them.
const ImWchar kFallbackGlyphs[] = {0x0100, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x1EA0, 0x1EF9,
                                   0x2010, 0x205E, 0x20A0, 0x20BF, 0x2190, 0x21FF, 0x2212, 0x2212,
                                   0x2713, 0x2718, 0};

// What the atlas holds beyond the window's own characters, each step taking in the one before.
enum class Scripts { Own, Fallback, Cjk };

struct Baked {
  std::map<std::pair<Family, int>, ImFont*> fonts;  // size in 1/4 points
  std::vector<ImFont*> one_per_family;              // a family's sizes hold the same scripts, Han apart
  Scripts held = Scripts::Own;
  Scripts wanted = Scripts::Own;  // by text about to be drawn
  // Han and kana that text drew at a size without them, or that the common set lacks: baked at
  // every size from then on.
  std::set<unsigned> exact;
  std::set<unsigned> looked_up;  // in the common set, by note_text
  std::vector<ImWchar> exact_ranges;
  bool exact_wanted = false;
};

constexpr std::size_t kMostExactGlyphs = 512;

Baked& baked() {
  static Baked b;
  return b;
}

int quarter(float size) { return static_cast<int>(std::lround(size * 4)); }

bool looks_like_font(std::span<const unsigned char> d) {
  if (d.size() < 12) return false;
  return std::memcmp(d.data(), "\x00\x01\x00\x00", 4) == 0 || std::memcmp(d.data(), "true", 4) == 0 ||
         std::memcmp(d.data(), "OTTO", 4) == 0;
}

ImFont* add(const EmbeddedFont& f, float size, bool merge, const ImWchar* glyphs = kGlyphs) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  cfg.MergeMode = merge;
  cfg.OversampleH = merge ? 1 : 2;  // fallback glyphs are rare: half the atlas room each
  cfg.OversampleV = 1;
  std::snprintf(cfg.Name, sizeof cfg.Name, "%.*s %.1f", static_cast<int>(f.name.size()), f.name.data(), size);
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(f.data.data()),
                                                    static_cast<int>(f.data.size()), size, &cfg, glyphs);
}

// The Han, kana and hangul a CJK name needs most, once per atlas (the toolkit's own table).
const ImWchar* cjk_glyphs() { return ImGui::GetIO().Fonts->GetGlyphRangesChineseSimplifiedCommon(); }

// The sizes each family is drawn at across the window.
const std::vector<std::pair<Family, std::vector<float>>>& family_sizes() {
  static const std::vector<std::pair<Family, std::vector<float>>> sizes = {
      {Family::Monospace, {12.5, 13}},
      {Family::Proportional, {11, 12, 12.5, 13, 13.5, 14, 15, 16, 18}},
      {Family::Rx500, {13, 14, 15}},
      {Family::Rx600, {12, 13, 14, 15, 16, 18, 22}},
      {Family::Rx700, {11, 13, 15, 19, 24, 30}},
      {Family::Num, {12, 13, 14, 16, 18, 22, 28, 34}},
  };
  return sizes;
}

// CJK glyphs are many: only the sizes names and log lines are read at carry them.
bool cjk_wanted(Family fam, float size) {
  return (fam == Family::Proportional && (size == 11 || size == 13 || size == 14)) ||
         (fam == Family::Rx600 && size == 13) || fam == Family::Monospace;
}

// The Han and kana of cjk_glyphs(): CJK symbols and kana, common ideographs, full-width forms.
bool cjk_codepoint(unsigned c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x4E00 && c <= 0x9FAF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

bool in_ranges(const ImWchar* ranges, unsigned c) {
  for (; ranges[0] != 0; ranges += 2)
    if (c >= ranges[0] && c <= ranges[1]) return true;
  return false;
}

// The scripts a character needs: none when every family's own font has it.
Scripts needs(unsigned c) {
  bool missing = false;
  for (ImFont* f : baked().one_per_family) missing = missing || f->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr;
  if (!missing) return Scripts::Own;
  if (cjk_codepoint(c)) return Scripts::Cjk;
  return in_ranges(kFallbackGlyphs, c) ? Scripts::Fallback : Scripts::Own;
}

// Calls f with each character of two or three UTF-8 bytes (the atlas holds nothing beyond).
template <class F>
void each_wide_character(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0xC2 || b0 > 0xEF) continue;
    const bool three = b0 >= 0xE0;
    if (i + (three ? 2 : 1) >= text.size()) return;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = three ? static_cast<unsigned char>(text[i + 2]) : 0x80;
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) continue;
    f(three ? (b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu) : (b0 & 0x1Fu) << 6 | (b1 & 0x3Fu));
    i += three ? 2 : 1;
  }
}

Status build_fonts(Scripts scripts) {
  auto fonts = embedded_fonts();
  for (const auto& f : fonts) {
    if (!looks_like_font(f.data)) return fail(fmt::format("the embedded font {} is missing or damaged", f.name));
  }
  auto extra = extra_fonts();
  for (const auto& f : extra) {
    if (!looks_like_font(f.data)) return fail(fmt::format("the embedded font {} is missing or damaged", f.name));
  }
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  io.Fonts->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;  // the glyphs' height, not the next power of two
  baked().fonts.clear();
  baked().one_per_family.clear();
  std::vector<ImWchar>& exact = baked().exact_ranges;
  exact.clear();
  for (unsigned c : baked().exact) exact.insert(exact.end(), {static_cast<ImWchar>(c), static_cast<ImWchar>(c)});
  exact.push_back(0);
  auto by_family = [&](Family fam) -> const EmbeddedFont& {
    switch (fam) {
      case Family::Monospace: return extra[0];
      case Family::Rx500: return fonts[1];
      case Family::Rx600: return fonts[2];
      case Family::Rx700: return fonts[3];
      case Family::Num: return fonts[4];
      default: return fonts[0];
    }
  };
  auto fallback = [&](Family fam) -> const EmbeddedFont& {
    bool bold = fam == Family::Rx600 || fam == Family::Rx700 || fam == Family::Num;
    return fam == Family::Monospace ? extra[3] : bold ? extra[2] : extra[1];
  };
  for (const auto& [fam, sizes] : family_sizes()) {
    for (float size : sizes) {
      ImFont* f = add(by_family(fam), size, false);
      if (fam == Family::Num) add(fonts[0], size, true);  // digits font first, then Readex Pro 400
      if (fam != Family::Num && scripts >= Scripts::Fallback)
        add(fallback(fam), size, true, kFallbackGlyphs);  // "num" shows only our figures
      if (scripts == Scripts::Cjk && cjk_wanted(fam, size)) add(extra[4], size, true, cjk_glyphs());
      if (scripts == Scripts::Cjk && exact.size() > 1) add(extra[4], size, true, exact.data());
      if (f == nullptr) return fail("the toolkit refused a font");
      baked().fonts[{fam, quarter(size)}] = f;
      if (size == sizes.front()) baked().one_per_family.push_back(f);
    }
  }
  if (!io.Fonts->Build()) return fail("the toolkit could not build its font atlas");
  baked().held = scripts;
  return {};
}

void ask_exact(unsigned c) {
  Baked& b = baked();
  if (b.exact.size() < kMostExactGlyphs && b.exact.insert(c).second) b.exact_wanted = true;
}

}  // namespace

Status install_fonts() {
  Baked& b = baked();
  b.wanted = Scripts::Own;
  b.exact.clear();
  b.looked_up.clear();
  b.exact_wanted = false;
  return build_fonts(Scripts::Own);
}

void note_text(std::string_view text) {
  Baked& b = baked();
  const bool all_scripts = b.wanted == Scripts::Cjk || b.held == Scripts::Cjk;
  each_wide_character(text, [&](unsigned c) {
    if (!all_scripts) b.wanted = std::max(b.wanted, needs(c));
    if (cjk_codepoint(c) && b.looked_up.insert(c).second && !in_ranges(cjk_glyphs(), c)) ask_exact(c);
  });
}

bool grow_fonts() {
  Baked& b = baked();
  const bool exact = std::exchange(b.exact_wanted, false);
  if (b.wanted <= b.held && !exact) return false;
  b.wanted = std::max(b.wanted, b.held);
  const bool had_default = ImGui::GetIO().FontDefault != nullptr;
  if (auto built = build_fonts(b.wanted); !built) {
    log_warn("Trelvo::ui", "the glyphs of other scripts could not be added: {}", built.error().message);
    if (!build_fonts(Scripts::Own)) return false;
    b.held = Scripts::Cjk;  // not tried again
  } else {
    log_info("Trelvo::ui", "glyphs of other scripts added to the font atlas");
  }
  b.wanted = b.held;
  if (had_default) ImGui::GetIO().FontDefault = font(TextStyle::Body);
  return true;
}

ImFont* font(Family family, float size) {
  ImFont* best = nullptr;
  int want = quarter(size), best_gap = 1 << 30;
  for (const auto& [key, f] : baked().fonts) {
    if (key.first != family) continue;
    int gap = std::abs(key.second - want);
    if (gap < best_gap) best_gap = gap, best = f;
  }
  return best != nullptr ? best : ImGui::GetFont();
}

ImFont* font_for(std::string_view text, Family family, float size) {
  note_text(text);
  ImFont* f = font(family, size);
  bool lacking = false;
  each_wide_character(text, [&](unsigned c) {
    if (!cjk_codepoint(c) || f->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) return;
    lacking = true;
    ask_exact(c);
  });
  if (!lacking || baked().held != Scripts::Cjk) return f;
  if (family != Family::Proportional) return font(Family::Rx600, 13);
  return font(Family::Proportional, size < 12 ? 11 : size < 13.5f ? 13 : 14);
}

ImFont* font(TextStyle style) {
  switch (style) {
    case TextStyle::Body: return font(Family::Proportional, 14);
    case TextStyle::Button: return font(Family::Proportional, 13.5f);
    case TextStyle::Heading: return font(Family::Rx600, 22);
    case TextStyle::Small: return font(Family::Proportional, 12);
    case TextStyle::Monospace: return font(Family::Monospace, 12.5f);
  }
  return ImGui::GetFont();
}

void apply_theme() {
  ImGui::StyleColorsDark();
  ImGuiStyle& s = ImGui::GetStyle();
  auto set = [&](ImGuiCol c, Rgba v) { s.Colors[c] = ImGui::ColorConvertU32ToFloat4(to_imgui(v)); };
  const Rgba active{24, 65, 77, 77}, selection{28, 76, 89, 89};
  set(ImGuiCol_Text, TEXT);
  set(ImGuiCol_TextDisabled, TEXT_MUTED);
  set(ImGuiCol_WindowBg, PANEL);
  set(ImGuiCol_PopupBg, PANEL);
  set(ImGuiCol_ChildBg, Rgba{0, 0, 0, 0});
  set(ImGuiCol_Border, LINE);
  set(ImGuiCol_FrameBg, BG);
  set(ImGuiCol_FrameBgHovered, PANEL_HOVER);
  set(ImGuiCol_FrameBgActive, active);
  set(ImGuiCol_Button, PANEL_RAISED);
  set(ImGuiCol_ButtonHovered, PANEL_HOVER);
  set(ImGuiCol_ButtonActive, active);
  set(ImGuiCol_Header, PANEL_RAISED);
  set(ImGuiCol_HeaderHovered, PANEL_HOVER);
  set(ImGuiCol_HeaderActive, active);
  set(ImGuiCol_Separator, LINE);
  set(ImGuiCol_SeparatorHovered, LINE_HOVER);
  set(ImGuiCol_SeparatorActive, ACCENT);
  set(ImGuiCol_TextSelectedBg, selection);
  set(ImGuiCol_CheckMark, ACCENT);
  set(ImGuiCol_NavHighlight, ACCENT);
  set(ImGuiCol_ScrollbarBg, Rgba{0, 0, 0, 0});
  set(ImGuiCol_ScrollbarGrab, PANEL_RAISED);
  set(ImGuiCol_ScrollbarGrabHovered, PANEL_HOVER);
  set(ImGuiCol_ScrollbarGrabActive, LINE_HOVER);
  s.WindowBorderSize = 1;
  s.FrameBorderSize = 1;
  s.FrameRounding = 8;
  s.PopupRounding = 8;
  s.GrabRounding = 8;
  s.ChildRounding = 8;
}

void apply_text_styles() {
  ImGuiStyle& s = ImGui::GetStyle();
  s.ItemSpacing = ImVec2(8, 8);
  // The toolkit has no minimum height: a widget is its font plus twice the vertical padding, so
  // 8 pt (not 7) makes the 14-pt body text's widgets 30 pt high.
  s.FramePadding = ImVec2(14, 8);
  ImGui::GetIO().FontDefault = font(TextStyle::Body);
}

}  // namespace trelvo
