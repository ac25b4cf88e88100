/*
 * Draws and measures text in a chosen family, size and colour, and keeps the font atlas in step
 * with the characters in use. The label functions hold a TextFont while they draw, so font and
 * scale are put back on return. Between frames refresh_fonts notes the typed characters, grows the
 * atlas and renews the texture.
 */
#include "ui/text.h"

#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <string>

namespace trelvo {

namespace {

// Pushes the font for the text, scaled to the size asked for when it is another size.
class TextFont {
 public:
  TextFont(std::string_view text, Family family, float size) {
    ImFont* f = font(family, size);
    ImFont* drawn = font_for(text, family, size);
    ImGui::PushFont(drawn);
    scaled_ = drawn != f;
    // With a wanted font of 16 and a drawn one of 32 the scale is 0.5.
    if (scaled_) ImGui::SetWindowFontScale(f->FontSize / drawn->FontSize);
  }
  ~TextFont() {
    // The scale belongs to the window, not the font, so without this reset later text there would
    // be scaled too.
    if (scaled_) ImGui::SetWindowFontScale(1);
    ImGui::PopFont();
  }
  TextFont(const TextFont&) = delete;
  TextFont& operator=(const TextFont&) = delete;

 private:
  bool scaled_ = false;
};

}  // namespace

void label(std::string_view text, Family family, float size, Rgba colour) {
  const TextFont f(text, family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, imcol(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

void label_wrapped(std::string_view text, Family family, float size, Rgba colour) {
  const TextFont f(text, family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, imcol(colour));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Measured at the size asked for, which is the size put_text draws at, even when the nearest baked
// font is another size.
ImVec2 text_size(std::string_view text, Family family, float size) {
  ImFont* f = font_for(text, family, size);
  // The huge width limit and the wrap width of 0 mean that lines are not cut or wrapped.
  return f->CalcTextSizeA(size, 1e9f, 0, text.data(), text.data() + text.size());
}

ImVec2 brand_title_size(Family family, float size) { return text_size("TrelvoHQ", family, size); }

void paint_brand_title(ImDrawList* dl, ImVec2 pos, Family family, float size) {
  ImFont* f = font(family, size);
  dl->AddText(f, size, pos, to_imgui(TEXT), "Trelvo");
  float w = text_size("Trelvo", family, size).x;
  dl->AddText(f, size, ImVec2(pos.x + w, pos.y), to_imgui(ACCENT), "HQ");
}

void note_typed_characters() {
  const ImVector<ImWchar>& typed = ImGui::GetIO().InputQueueCharacters;
  if (typed.empty()) return;
  // UTF-8 needs up to 4 bytes a character, and the converter also writes a closing zero: 3
  // characters get 13 bytes. The queue is only read, so text fields still receive the input.
  std::string utf8(static_cast<std::size_t>(typed.size()) * 4 + 1, '\0');
  const int n = ImTextStrToUtf8(utf8.data(), static_cast<int>(utf8.size()), typed.begin(), typed.end());
  utf8.resize(static_cast<std::size_t>(n));
  note_text(utf8);
}

bool refresh_fonts() {
  note_typed_characters();
  if (!grow_fonts()) return false;
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  return true;
}

}  // namespace trelvo
