#pragma once
// Anchored text and inside outlines for the Home page's painters.
#include <imgui.h>

#include <cstdint>
#include <string_view>

#include "brand/palette.h"
#include "brand/theme.h"

namespace trelvo {

enum class Anchor { LeftCentre, RightCentre, Centre, LeftTop, RightTop, CentreTop };

// Draws the text (never a format) with the given point anchored; returns its rectangle min and size.
ImVec2 put_text(ImDrawList* dl, ImVec2 at, Anchor anchor, std::string_view text, Family family, float size,
                Rgba colour);
// A 1-pt outline drawn inside the rectangle.
inline ImTextureID tex_id(unsigned tex) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex)); }
void inner_outline(ImDrawList* dl, ImVec2 min, ImVec2 max, Rgba colour, float radius, float width = 1);

}  // namespace trelvo
