#pragma once
// Puts the toolkit's frames on screen repainting only what changed. The last frame is kept in an
// off-screen buffer; each new frame's triangles are compared with the last one's, and only the
// areas where they differ are cleared and drawn again, with every triangle clipped to them, so
// the pixels are those of a full repaint. Textures are never changed once made, so a texture's
// name stands for its pixels.
#include <imgui.h>

#include <memory>
#include <optional>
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
  void forget() { last_.clear(), have_last_ = false, fresh_known_ = false; }

  // The triangles reaching an area, in drawing order, up to the first one the last frame did
  // not have: their hash and count, and that triangle's place in the frame (the frame's
  // triangle count when there is none). Known only after next() returned less than the
  // whole frame.
  struct Bottom {
    unsigned long long hash = 0;
    unsigned end = 0;
    unsigned count = 0;
  };
  std::optional<Bottom> bottom(PixelRect area) const;

  struct Prim {
    unsigned long long hash;
    PixelRect bounds;
    unsigned seq;  // the triangle's place among all of the frame's triangles
    bool fresh;    // not in the last frame
  };

 private:
  std::vector<Prim> last_, cur_;
  std::vector<unsigned long long> table_;  // open addressing, reused between frames
  std::vector<int> counts_;                // per slot: this frame's count minus the last frame's
  std::vector<std::size_t> slots_now_, slots_before_;
  bool have_last_ = false, fresh_known_ = false;
  unsigned triangles_ = 0;
  int w_ = 0, h_ = 0;
};

// Puts the toolkit's frames into a window. Where the window system can copy part of the back
// buffer to the screen, the back buffer is never swapped and keeps the last frame: only the
// damaged areas are cleared, drawn again with every command's clip cut to them, and copied
// out. Else each changed frame is drawn whole and swapped. A frame like the last one is not
// drawn at all.
//
// An area that changes frame after frame over a still background (the glow over the game
// card) keeps that background: the pixels of the triangles under the first changing one are
// stored off screen once, and each frame copies them back and draws only the rest.
class WindowPresenter {
 public:
  explicit WindowPresenter(GLFWwindow* w);
  ~WindowPresenter();
  WindowPresenter(const WindowPresenter&) = delete;
  WindowPresenter& operator=(const WindowPresenter&) = delete;
  // Draws and shows the frame; false when it did not differ from the one on screen.
  bool present(ImDrawData* d, Rgba clear);
  // The next frame is drawn whole and no stored background is used (the window's pixels were
  // lost, or a texture was made again and may have kept its name).
  void invalidate() { diff_.forget(), layers_.clear(); }
  long last_pixels() const { return last_pixels_; }  // drawn by the last present

 private:
  struct Kept {
    ImVector<ImDrawIdx> idx;
    ImVector<ImDrawCmd> cmds;
  };
  // A stored background: the pixels over rect of the triangles with the given hash.
  struct Layer {
    PixelRect rect;
    unsigned long long hash;
  };
  static void cut_list(ImDrawList& list, const Kept& all, PixelRect area, const ImDrawData& d, int fb_h,
                       unsigned first_seq, unsigned from, unsigned to);
  void draw_triangles(ImDrawData* d, PixelRect area, int fb_h, unsigned from, unsigned to);
  PixelRect draw_area(ImDrawData* d, PixelRect area, int fb_h);
  bool restore_layer(ImDrawData* d, PixelRect area, int fb_h);
  PixelRect new_layer_rect(PixelRect area);
  void copy_store(PixelRect r, int fb_h, bool to_store);
  void size_store(int fb_w, int fb_h);
  GLFWwindow* w_;
  void (*copy_sub_)(void*, unsigned long, int, int, int, int) = nullptr;  // glXCopySubBufferMESA
  FrameDiff diff_;
  std::vector<Kept> kept_;
  long last_pixels_ = 0;
  int swapped_w_ = 0, swapped_h_ = 0;  // the size of the back buffer at the last swap
  Rgba clear_{};
  std::vector<Layer> layers_;  // apart from one another
  unsigned store_fbo_ = 0, store_rb_ = 0;
  int store_w_ = 0, store_h_ = 0;
};

// Mesa's software rasterizer wakes a thread per core at every flush: for frames that repaint a
// few small areas that costs more CPU than it saves, so the window's renderer rasterizes on
// the drawing thread, unless the user chose a number. Held only while the renderer starts,
// so the programs the window opens keep their default.
class OneRasterThread {
 public:
  OneRasterThread();
  ~OneRasterThread();
  OneRasterThread(const OneRasterThread&) = delete;
  OneRasterThread& operator=(const OneRasterThread&) = delete;

 private:
  bool set_ = false;
};

}  // namespace trelvo
