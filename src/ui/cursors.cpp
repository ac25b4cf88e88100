/*
 * Paints the two diagonal resize pointers pixel by pixel and passes the toolkit's choice of
 * pointer on to GLFW. The constructor fills a table indexed by the toolkit's cursor number, and
 * apply looks the current request up in it, with the arrow as fallback. GLFW must be initialised
 * before the object is built and still be running when it is destroyed.
 */
#include "ui/cursors.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cmath>

namespace trelvo {
namespace {

// The arrow in coordinates along (u) and across (v) the diagonal, from the middle pixel.
bool inside_arrow(float u, float v) {
  constexpr float kTip = 8.2f, kHead = 4.2f, kHeadHalf = 3.6f, kShaftHalf = 0.8f;
  float au = std::abs(u), av = std::abs(v);
  if (au > kTip) return false;
  // The head narrows evenly to a point: 3.6 either side where it meets the shaft, 1.8 at 6.1 from
  // the centre, 0 at 8.2.
  if (au >= kTip - kHead) return av <= kHeadHalf * (kTip - au) / kHead;
  return av <= kShaftHalf;
}

bool inside_at(bool falling, float x, float y) {
  // Flipping y for the rising arrow lets one shape serve both diagonals.
  float c = (kDiagonalCursorSize - 1) / 2.0f, dx = x - c, dy = falling ? y - c : c - y;
  return inside_arrow((dx + dy) / std::sqrt(2.0f), (dx - dy) / std::sqrt(2.0f));
}

}  // namespace

std::vector<std::uint8_t> diagonal_cursor_image(bool falling) {
  constexpr int n = kDiagonalCursorSize;
  std::vector<std::uint8_t> px(n * n * 4, 0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      std::uint8_t* p = &px[(y * n + x) * 4];
      bool fill = inside_at(falling, x, y), rim = false;
      // A pixel outside the arrow becomes rim when one of its eight neighbours lies inside; the
      // first hit ends the search.
      for (int oy = -1; oy <= 1 && !fill && !rim; ++oy)
        for (int ox = -1; ox <= 1 && !rim; ++ox) rim = inside_at(falling, x + ox, y + oy);
      if (!fill && !rim) continue;
      std::uint8_t v = fill ? 255 : 0;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  return px;
}

MouseCursors::MouseCursors(GLFWwindow* window) : window_(window) {
  cursors_[ImGuiMouseCursor_Arrow] = glfwCreateStandardCursor(GLFW_ARROW_CURSOR);
  cursors_[ImGuiMouseCursor_TextInput] = glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
  cursors_[ImGuiMouseCursor_ResizeNS] = glfwCreateStandardCursor(GLFW_VRESIZE_CURSOR);
  cursors_[ImGuiMouseCursor_ResizeEW] = glfwCreateStandardCursor(GLFW_HRESIZE_CURSOR);
  cursors_[ImGuiMouseCursor_Hand] = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
  for (bool falling : {true, false}) {
    std::vector<std::uint8_t> px = diagonal_cursor_image(falling);
    // glfwCreateCursor copies the pixels, so px may go at the end of each pass.
    GLFWimage image{kDiagonalCursorSize, kDiagonalCursorSize, px.data()};
    int hot = kDiagonalCursorSize / 2;
    cursors_[falling ? ImGuiMouseCursor_ResizeNWSE : ImGuiMouseCursor_ResizeNESW] = glfwCreateCursor(&image, hot, hot);
  }
}

MouseCursors::~MouseCursors() {
  for (GLFWcursor* c : cursors_)
    if (c != nullptr) glfwDestroyCursor(c);
}

void MouseCursors::apply() {
  ImGuiMouseCursor want = ImGui::GetMouseCursor();
  // shown_ starts at the count, which is no real shape, so the first request gets through.
  if (want == shown_) return;
  shown_ = want;
  if (want == ImGuiMouseCursor_None) {
    glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
    return;
  }
  glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
  // Shapes without a table entry, such as NotAllowed, show the arrow.
  GLFWcursor* c = want >= 0 && want < ImGuiMouseCursor_COUNT ? cursors_[want] : nullptr;
  glfwSetCursor(window_, c != nullptr ? c : cursors_[ImGuiMouseCursor_Arrow]);
}

}  // namespace trelvo
