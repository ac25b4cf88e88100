#pragma once
// The pointer shapes the toolkit asks for, as window-system cursors. GLFW 3.3 has no diagonal
// resize cursors, so those two are drawn here.
#include <imgui.h>

#include <cstdint>
#include <vector>

struct GLFWwindow;
struct GLFWcursor;

namespace trelvo {

inline constexpr int kDiagonalCursorSize = 17;  // odd, so the hot spot is the middle pixel

// RGBA rows of a double-headed diagonal arrow, white with a black rim on transparent:
// top-left to bottom-right when `falling`, else bottom-left to top-right.
std::vector<std::uint8_t> diagonal_cursor_image(bool falling);

class MouseCursors {
 public:
  explicit MouseCursors(GLFWwindow* window);
  ~MouseCursors();
  MouseCursors(const MouseCursors&) = delete;
  MouseCursors& operator=(const MouseCursors&) = delete;
  // Shows the cursor the toolkit was asked for in this frame; the window system is told only of changes.
  void apply();

 private:
  GLFWwindow* window_;
  GLFWcursor* cursors_[ImGuiMouseCursor_COUNT] = {};
  ImGuiMouseCursor shown_ = ImGuiMouseCursor_COUNT;
};

}  // namespace trelvo
