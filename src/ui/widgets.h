#pragma once
// The small drawing routines the pages share.
#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brand/palette.h"

namespace trelvo {

enum class IconKind { Home, Gear, Help, Chat, Copy, ChevronRight, ChevronDown, Users, Gamepad, Globe, List };

struct GradientStop {
  float t;
  Rgba colour;
};

// One untextured mesh: positions with their premultiplied colours, and triangle indices.
struct Mesh {
  std::vector<ImVec2> points;
  std::vector<Rgba> colours;
  std::vector<unsigned> indices;
};

float draw_badge(ImDrawList* dl, float left, float top, std::string_view text, Rgba text_colour, Rgba fill,
                 Rgba outline, bool dot);
// Returns whether the button was clicked this frame (never when disabled).
bool primary_button(std::string_view text, bool primary, float min_width, float height, bool enabled);

struct TextFieldResponse {
  bool enter = false;  // Enter pressed in the field this frame
};
TextFieldResponse text_field(const char* id, std::string& text, const char* hint, bool password, bool error);
// Zeroes a secret text's whole buffer, and the toolkit's copies of the field being edited.
void wipe_secret(std::string& text);

void paint_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, IconKind kind, Rgba colour);
std::vector<ImVec2> arc_points(ImVec2 centre, float radius, float start, float end, int segments);

Mesh gradient_strip_mesh(ImVec2 min, ImVec2 max, const std::vector<GradientStop>& stops);
void paint_gradient_strip(ImDrawList* dl, ImVec2 min, ImVec2 max, const std::vector<GradientStop>& stops);
// The four corner fans, top-left, top-right, bottom-right, bottom-left.
std::vector<Mesh> corner_mask_meshes(ImVec2 min, ImVec2 max, float radius, Rgba colour);
void mask_corners(ImDrawList* dl, ImVec2 min, ImVec2 max, float radius, Rgba colour);
// The colour of ring segment i of 72.
Rgba gradient_ring_colour(ImVec2 centre, float radius, int segment);
void paint_gradient_ring(ImDrawList* dl, ImVec2 centre, float radius, float width);

std::optional<std::string> match_city_name(std::string_view label);

void draw_turning_off_overlay();

}  // namespace trelvo
