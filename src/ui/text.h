#pragma once
// Labels in a family, size and colour; outside text is never a format string.
#include <imgui.h>

#include <string_view>

#include "brand/palette.h"
#include "brand/theme.h"

namespace trelvo {

inline ImVec4 imcol(Rgba c) { return ImGui::ColorConvertU32ToFloat4(to_imgui(c)); }

void label(std::string_view text, Family family, float size, Rgba colour);
void label_wrapped(std::string_view text, Family family, float size, Rgba colour);
ImVec2 text_size(std::string_view text, Family family, float size);
// "TrelvoHQ" with its first six letters in TEXT and the last two in ACCENT, top-left at `pos`.
void paint_brand_title(ImDrawList* dl, ImVec2 pos, Family family, float size);
ImVec2 brand_title_size(Family family, float size);
// Between frames: grows the font atlas when drawn text asked for it and makes the renderer's
// font texture again; true when it did, as everything drawn before used the old one.
bool refresh_fonts();
// Characters typed since the last frame reach a text field in the next one: refresh_fonts
// notes their scripts first, so they are drawn from that frame on and never as "?".
void note_typed_characters();

}  // namespace trelvo
