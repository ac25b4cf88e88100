#pragma once
// Puts the toolkit's frames on screen repainting only what changed. The last frame is kept in an
// off-screen buffer; each new frame's triangles are compared with the last one's, and only the
// areas where they differ are cleared and drawn again, with every triangle clipped to them, so
// the pixels are those of a full repaint. Textures are never changed once made, so a texture's
// name stands for its pixels.
#include <imgui.h>

#include <memory>
#include <vector>

#include "brand/palette.h"

struct GLFWwindow;

namespace trelvo {

struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // framebuffer pixels, top-down, x1/y1 exclusive
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  long area() const { return empty() ? 0 : long(x1 - x0) * (y1 - y0); }
};

// The areas where two frames' triangle lists differ. A triangle is its texture, its clip and its
// three vertices; a triangle found in one list and not the other damages its bounds in both.
// When the triangles both lists share come in another order, the whole frame is damaged.
class FrameDiff {
 public:
  // Reads the frame's triangles and returns the damage against the last frame read; all of the
  // frame when there was none or its size changed.
  std::vector<PixelRect> next(const ImDrawData& d, int fb_w, int fb_h);
  void forget() { last_.clear(), have_last_ = false; }

  struct Prim {
    unsigned long long hash;
    PixelRect bounds;
  };

 private:
  std::vector<Prim> last_, cur_;
  std::vector<unsigned long long> table_;  // open addressing, reused between frames
  std::vector<int> counts_;                // per slot: this frame's count minus the last frame's
  std::vector<std::size_t> slots_now_, slots_before_;
  bool have_last_ = false;
  int w_ = 0, h_ = 0;
};

// Puts the toolkit's frames into a window. Where the window system can copy part of the back
// buffer to the screen, the back buffer is never swapped and keeps the last frame: only the
// damaged areas are cleared, drawn again with every command's clip cut to them, and copied
// out. Else each changed frame is drawn whole and swapped. A frame like the last one is not
// drawn at all.
class WindowPresenter {
 public:
  explicit WindowPresenter(GLFWwindow* w);
  // Draws and shows the frame; false when it did not differ from the one on screen.
  bool present(ImDrawData* d, Rgba clear);
  // The next frame is drawn whole (the window's pixels were lost).
  void invalidate() { diff_.forget(); }
  long last_pixels() const { return last_pixels_; }  // drawn by the last present

 private:
  struct Kept {
    ImVector<ImDrawIdx> idx;
    ImVector<ImDrawCmd> cmds;
  };
  static void cut_list(ImDrawList& list, const Kept& all, PixelRect area, const ImDrawData& d, int fb_h);
  void draw_area(ImDrawData* d, PixelRect area, int fb_h);
  GLFWwindow* w_;
  void (*copy_sub_)(void*, unsigned long, int, int, int, int) = nullptr;  // glXCopySubBufferMESA
  FrameDiff diff_;
  std::vector<Kept> kept_;
  long last_pixels_ = 0;
  int swapped_w_ = 0, swapped_h_ = 0;  // the size of the back buffer at the last swap
  Rgba clear_{};
};

}  // namespace trelvo
