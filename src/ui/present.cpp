#include "ui/present.h"

#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>
#undef Status  // Xlib names its int type as our result type

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace trelvo {
namespace {

using u64 = unsigned long long;

u64 mix(u64 h, u64 v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

u64 vertex_hash(u64 h, const ImDrawVert& v) {
  u64 pos, uv;
  std::memcpy(&pos, &v.pos, 8);
  std::memcpy(&uv, &v.uv, 8);
  return mix(mix(mix(h, pos), uv), v.col);
}

PixelRect intersect(PixelRect a, PixelRect b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

PixelRect unite(PixelRect a, PixelRect b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool contains(PixelRect outer, PixelRect inner) {
  return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1;
}

bool overlap(PixelRect a, PixelRect b) { return !intersect(a, b).empty(); }

void clear_area(PixelRect area, int fb_h) {
  glEnable(GL_SCISSOR_TEST);
  glScissor(area.x0, fb_h - area.y1, area.x1 - area.x0, area.y1 - area.y0);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
}

constexpr unsigned kAll = ~0u;
constexpr std::size_t kMaxLayers = 4;

// The pixels the OpenGL backend lets a command touch: its clip rectangle cut to whole pixels
// exactly as the backend does it (top-down).
PixelRect scissor_of(const ImDrawCmd& c, const ImDrawData& d, int fb_h) {
  ImVec2 off = d.DisplayPos, scale = d.FramebufferScale;
  ImVec2 lo((c.ClipRect.x - off.x) * scale.x, (c.ClipRect.y - off.y) * scale.y);
  ImVec2 hi((c.ClipRect.z - off.x) * scale.x, (c.ClipRect.w - off.y) * scale.y);
  if (hi.x <= lo.x || hi.y <= lo.y) return {};
  int x = static_cast<int>(lo.x), w = static_cast<int>(hi.x - lo.x);
  int gl_y = static_cast<int>(fb_h - hi.y), h = static_cast<int>(hi.y - lo.y);
  return {x, fb_h - gl_y - h, x + w, fb_h - gl_y};
}

// A clip rectangle the backend turns into exactly these pixels.
ImVec4 clip_for(PixelRect r, const ImDrawData& d) {
  ImVec2 off = d.DisplayPos, s = d.FramebufferScale;
  return {r.x0 / s.x + off.x, r.y0 / s.y + off.y, r.x1 / s.x + off.x, r.y1 / s.y + off.y};
}

// The pixels a triangle can touch, with a pixel to spare on every side.
PixelRect triangle_bounds(const ImDrawVert& a, const ImDrawVert& b, const ImDrawVert& e, const ImDrawData& d) {
  float lx = std::min({a.pos.x, b.pos.x, e.pos.x}), hx = std::max({a.pos.x, b.pos.x, e.pos.x});
  float ly = std::min({a.pos.y, b.pos.y, e.pos.y}), hy = std::max({a.pos.y, b.pos.y, e.pos.y});
  ImVec2 off = d.DisplayPos, s = d.FramebufferScale;
  return {static_cast<int>(std::floor((lx - off.x) * s.x)) - 1, static_cast<int>(std::floor((ly - off.y) * s.y)) - 1,
          static_cast<int>(std::ceil((hx - off.x) * s.x)) + 1, static_cast<int>(std::ceil((hy - off.y) * s.y)) + 1};
}

// Merges overlapping or nearly touching areas; many small ones become their bounds, as each
// area is one more pass over the frame.
std::vector<PixelRect> merge(std::vector<PixelRect> rs) {
  constexpr int kNear = 16;
  constexpr std::size_t kMaxAreas = 6;
  bool merged = true;
  while (merged) {
    merged = false;
    for (std::size_t i = 0; i < rs.size() && !merged; ++i)
      for (std::size_t j = i + 1; j < rs.size(); ++j) {
        PixelRect a = rs[i], b = rs[j];
        if (a.x0 - kNear > b.x1 || b.x0 - kNear > a.x1 || a.y0 - kNear > b.y1 || b.y0 - kNear > a.y1) continue;
        rs[i] = unite(a, b);
        rs.erase(rs.begin() + static_cast<long>(j));
        merged = true;
        break;
      }
  }
  if (rs.size() > kMaxAreas) {
    PixelRect all = rs.front();
    for (const auto& r : rs) all = unite(all, r);
    rs = {all};
  }
  return rs;
}

}  // namespace

std::vector<PixelRect> FrameDiff::next(const ImDrawData& d, int fb_w, int fb_h) {
  const PixelRect screen{0, 0, fb_w, fb_h};
  cur_.clear();
  fresh_known_ = false;
  bool whole = !have_last_ || fb_w != w_ || fb_h != h_;
  unsigned list_seq = 0;
  for (int n = 0; n < d.CmdListsCount; ++n) {
    const ImDrawList& list = *d.CmdLists[n];
    const unsigned first_seq = std::exchange(list_seq, list_seq + static_cast<unsigned>(list.IdxBuffer.Size) / 3);
    for (const ImDrawCmd& c : list.CmdBuffer) {
      if (c.UserCallback != nullptr) {
        if (c.UserCallback != ImDrawCallback_ResetRenderState) whole = true;  // drawing we cannot see into
        continue;
      }
      PixelRect clip = intersect(scissor_of(c, d, fb_h), screen);
      if (clip.empty()) continue;
      u64 base = mix(mix(mix(static_cast<u64>(reinterpret_cast<std::uintptr_t>(c.GetTexID())), u64(clip.x0) << 32 | u64(clip.y0)),
                         u64(clip.x1) << 32 | u64(clip.y1)), 1);
      const ImDrawIdx* idx = list.IdxBuffer.Data + c.IdxOffset;
      const ImDrawVert* vtx = list.VtxBuffer.Data + c.VtxOffset;
      for (unsigned k = 0; k + 2 < c.ElemCount; k += 3) {
        const ImDrawVert &a = vtx[idx[k]], &b = vtx[idx[k + 1]], &e = vtx[idx[k + 2]];
        PixelRect r = triangle_bounds(a, b, e, d);
        r = intersect(r, clip);
        if (r.empty()) continue;  // it draws nothing
        cur_.push_back({vertex_hash(vertex_hash(vertex_hash(base, a), b), e), r, first_seq + (c.IdxOffset + k) / 3, false});
      }
    }
  }
  triangles_ = list_seq;
  w_ = fb_w, h_ = fb_h;
  have_last_ = true;
  std::swap(last_, cur_);  // last_: this frame, cur_: the one before
  std::vector<Prim>& now = last_;
  const std::vector<Prim>& before = cur_;
  if (whole) return {screen};

  // Count each triangle up in this frame and down in the one before; the ones whose count does
  // not come to zero are in one frame only.
  std::size_t need = 1;
  while (need < 2 * (now.size() + before.size()) + 16) need <<= 1;
  if (table_.size() != need) table_.assign(need, 0), counts_.assign(need, 0);
  std::fill(table_.begin(), table_.end(), 0ull);
  std::fill(counts_.begin(), counts_.end(), 0);
  const std::size_t mask = need - 1;
  auto slot = [&](u64 h) {
    u64 key = h | 1;  // 0 marks a free slot
    std::size_t i = static_cast<std::size_t>(h >> 7) & mask;
    while (table_[i] != 0 && table_[i] != key) i = (i + 1) & mask;
    table_[i] = key;
    return i;
  };
  slots_now_.resize(now.size());
  slots_before_.resize(before.size());
  for (std::size_t i = 0; i < now.size(); ++i) ++counts_[slots_now_[i] = slot(now[i].hash)];
  for (std::size_t i = 0; i < before.size(); ++i) --counts_[slots_before_[i] = slot(before[i].hash)];
  for (std::size_t i = 0; i < now.size(); ++i) now[i].fresh = counts_[slots_now_[i]] != 0;
  fresh_known_ = true;

  std::vector<PixelRect> damage;
  auto add = [&](PixelRect r) {
    if (!damage.empty()) {
      PixelRect& back = damage.back();
      if (r.x0 >= back.x0 - 8 && r.x1 <= back.x1 + 8 && r.y0 >= back.y0 - 8 && r.y1 <= back.y1 + 8) {
        back = unite(back, r);
        return;
      }
    }
    damage.push_back(r);
  };
  // The shared triangles must come in the same order, else a pixel under two of them could change.
  std::size_t i = 0, j = 0;
  while (true) {
    while (i < now.size() && counts_[slots_now_[i]] != 0) add(now[i++].bounds);
    while (j < before.size() && counts_[slots_before_[j]] != 0) add(before[j++].bounds);
    if (i == now.size() || j == before.size()) break;
    if ((now[i].hash | 1) != (before[j].hash | 1)) return {screen};
    ++i, ++j;
  }
  while (i < now.size()) add(now[i++].bounds);
  while (j < before.size()) add(before[j++].bounds);
  if (damage.empty()) return {};
  return merge(std::move(damage));
}

std::optional<FrameDiff::Bottom> FrameDiff::bottom(PixelRect area) const {
  if (!fresh_known_) return std::nullopt;
  Bottom b{0x51ED270B5E3Dull, triangles_, 0};
  for (const Prim& p : last_) {
    if (!overlap(p.bounds, area)) continue;
    if (p.fresh) {
      b.end = p.seq;
      break;
    }
    b.hash = mix(b.hash, p.hash);
    ++b.count;
  }
  return b;
}

WindowPresenter::WindowPresenter(GLFWwindow* w) : w_(w) {
  Display* dpy = glfwGetX11Display();
  const char* ext = dpy != nullptr ? glXQueryExtensionsString(dpy, DefaultScreen(dpy)) : nullptr;
  if (ext != nullptr && std::strstr(ext, "GLX_MESA_copy_sub_buffer") != nullptr)
    copy_sub_ = reinterpret_cast<void (*)(void*, unsigned long, int, int, int, int)>(
        glfwGetProcAddress("glXCopySubBufferMESA"));
}

WindowPresenter::~WindowPresenter() {
  if (store_fbo_ != 0) glDeleteFramebuffers(1, &store_fbo_);
  if (store_rb_ != 0) glDeleteRenderbuffers(1, &store_rb_);
}

// The list keeps only the commands and triangles that reach the area, each clipped to it, of
// the frame's triangles from `from` up to `to` (their places in the frame; the list's first
// one's is first_seq).
void WindowPresenter::cut_list(ImDrawList& list, const Kept& all, PixelRect area, const ImDrawData& d, int fb_h,
                               unsigned first_seq, unsigned from, unsigned to) {
  list.IdxBuffer.resize(0);
  list.CmdBuffer.resize(0);
  for (const ImDrawCmd& c : all.cmds) {
    if (c.UserCallback != nullptr) {
      list.CmdBuffer.push_back(c);
      continue;
    }
    const unsigned seq0 = first_seq + c.IdxOffset / 3;
    if (seq0 >= to || seq0 + c.ElemCount / 3 <= from) continue;
    PixelRect cut = intersect(scissor_of(c, d, fb_h), area);
    if (cut.empty()) continue;
    ImDrawCmd out = c;
    out.ClipRect = clip_for(cut, d);
    out.IdxOffset = static_cast<unsigned>(list.IdxBuffer.Size);
    const ImDrawIdx* idx = all.idx.Data + c.IdxOffset;
    const ImDrawVert* vtx = list.VtxBuffer.Data + c.VtxOffset;
    for (unsigned k = 0; k + 2 < c.ElemCount; k += 3) {
      if (const unsigned seq = seq0 + k / 3; seq < from || seq >= to) continue;
      if (intersect(triangle_bounds(vtx[idx[k]], vtx[idx[k + 1]], vtx[idx[k + 2]], d), cut).empty()) continue;
      list.IdxBuffer.push_back(idx[k]), list.IdxBuffer.push_back(idx[k + 1]), list.IdxBuffer.push_back(idx[k + 2]);
    }
    out.ElemCount = static_cast<unsigned>(list.IdxBuffer.Size) - out.IdxOffset;
    if (out.ElemCount > 0) list.CmdBuffer.push_back(out);
  }
}

void WindowPresenter::draw_triangles(ImDrawData* d, PixelRect area, int fb_h, unsigned from, unsigned to) {
  unsigned first_seq = 0;
  for (int n = 0; n < d->CmdListsCount; ++n) {
    const Kept& all = kept_[static_cast<std::size_t>(n)];
    cut_list(*d->CmdLists[n], all, area, *d, fb_h, first_seq, from, to);
    first_seq += static_cast<unsigned>(all.idx.Size) / 3;
  }
  ImGui_ImplOpenGL3_RenderDrawData(d);
}

// Copies a rectangle between the back buffer and the store, both of the frame's size.
void WindowPresenter::copy_store(PixelRect r, int fb_h, bool to_store) {
  const int y0 = fb_h - r.y1, y1 = fb_h - r.y0;
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(to_store ? GL_DRAW_FRAMEBUFFER : GL_READ_FRAMEBUFFER, store_fbo_);
  glBlitFramebuffer(r.x0, y0, r.x1, y1, r.x0, y0, r.x1, y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// A stored background under the area, still that of this frame, is copied back and only the
// triangles above it are drawn.
bool WindowPresenter::restore_layer(ImDrawData* d, PixelRect area, int fb_h) {
  for (const Layer& l : layers_) {
    if (!contains(l.rect, area)) continue;
    std::optional<FrameDiff::Bottom> b = diff_.bottom(l.rect);
    if (!b || b->hash != l.hash) return false;
    copy_store(area, fb_h, false);
    draw_triangles(d, area, fb_h, b->end, kAll);
    return true;
  }
  return false;
}

// A new layer takes in the layers it overlaps, so the background of something that grows and
// shrinks (the glow's pulse) ends up stored whole; but never more than twice the area.
PixelRect WindowPresenter::new_layer_rect(PixelRect area) {
  PixelRect rect = area;
  for (const Layer& l : layers_)
    if (overlap(l.rect, area)) rect = unite(rect, l.rect);
  if (rect.area() > 2 * area.area()) rect = area;
  std::erase_if(layers_, [&](const Layer& l) { return overlap(l.rect, rect); });
  if (layers_.size() >= kMaxLayers) layers_.erase(layers_.begin());
  return rect;
}

// Draws the frame over the area and returns what it drew: the area, or a larger rectangle
// when a background was stored for it.
PixelRect WindowPresenter::draw_area(ImDrawData* d, PixelRect area, int fb_h) {
  if (store_fbo_ == 0 || 2 * area.area() > long(store_w_) * store_h_) {
    clear_area(area, fb_h);
    draw_triangles(d, area, fb_h, 0, kAll);
    last_pixels_ += area.area();
    return area;
  }
  if (restore_layer(d, area, fb_h)) {
    last_pixels_ += area.area();
    return area;
  }
  PixelRect rect = new_layer_rect(area);
  std::optional<FrameDiff::Bottom> b = diff_.bottom(rect);
  clear_area(rect, fb_h);
  last_pixels_ += rect.area();
  if (!b || b->count == 0 || b->end == 0) {
    draw_triangles(d, rect, fb_h, 0, kAll);
    return rect;
  }
  draw_triangles(d, rect, fb_h, 0, b->end);
  copy_store(rect, fb_h, true);
  layers_.push_back({rect, b->hash});
  if (b->end != kAll) draw_triangles(d, rect, fb_h, b->end, kAll);
  return rect;
}

// The store: an off-screen buffer of the frame's size.
void WindowPresenter::size_store(int fb_w, int fb_h) {
  if (store_w_ == fb_w && store_h_ == fb_h) return;
  layers_.clear();
  if (store_fbo_ == 0) glGenFramebuffers(1, &store_fbo_), glGenRenderbuffers(1, &store_rb_);
  glBindRenderbuffer(GL_RENDERBUFFER, store_rb_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, fb_w, fb_h);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, store_fbo_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, store_rb_);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  store_w_ = fb_w, store_h_ = fb_h;
  if (!complete) {
    glDeleteFramebuffers(1, &store_fbo_), glDeleteRenderbuffers(1, &store_rb_);
    store_fbo_ = store_rb_ = 0;
  }
}

bool WindowPresenter::present(ImDrawData* d, Rgba clear) {
  last_pixels_ = 0;
  int fb_w = 0, fb_h = 0;
  glfwGetFramebufferSize(w_, &fb_w, &fb_h);
  if (d == nullptr || fb_w <= 0 || fb_h <= 0) return false;
  if (clear.r != clear_.r || clear.g != clear_.g || clear.b != clear_.b) diff_.forget(), layers_.clear();
  clear_ = clear;
  std::vector<PixelRect> damage = diff_.next(*d, fb_w, fb_h);
  if (damage.empty()) return false;
  glViewport(0, 0, fb_w, fb_h);
  glClearColor(clear.r / 255.f, clear.g / 255.f, clear.b / 255.f, 1.f);
  // A new size takes a swap: the renderer sizes its back buffer at swaps, and a part copied
  // from a buffer of the old size could reach past it. The buffer after a swap holds nothing
  // known, so the frame after it is drawn whole.
  if (copy_sub_ == nullptr || fb_w != swapped_w_ || fb_h != swapped_h_) {
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(d);
    last_pixels_ = long(fb_w) * fb_h;
    glfwSwapBuffers(w_);
    swapped_w_ = fb_w, swapped_h_ = fb_h;
    diff_.forget();
    layers_.clear();
    return true;
  }
  size_store(fb_w, fb_h);
  // The frame's own commands and indices are kept aside while each area draws a cut of them.
  kept_.resize(static_cast<std::size_t>(d->CmdListsCount));
  for (int n = 0; n < d->CmdListsCount; ++n) {
    kept_[n].idx.swap(d->CmdLists[n]->IdxBuffer);
    kept_[n].cmds.swap(d->CmdLists[n]->CmdBuffer);
  }
  for (PixelRect& area : damage) area = draw_area(d, area, fb_h);
  for (int n = 0; n < d->CmdListsCount; ++n) {
    kept_[n].idx.swap(d->CmdLists[n]->IdxBuffer);
    kept_[n].cmds.swap(d->CmdLists[n]->CmdBuffer);
  }
  Display* dpy = glfwGetX11Display();
  for (const PixelRect& a : damage)
    copy_sub_(dpy, glfwGetGLXWindow(w_), a.x0, fb_h - a.y1, a.x1 - a.x0, a.y1 - a.y0);
  return true;
}

OneRasterThread::OneRasterThread() {
  constexpr const char* kThreads = "LP_NUM_THREADS";
  set_ = std::getenv(kThreads) == nullptr && setenv(kThreads, "0", 0) == 0;
}

OneRasterThread::~OneRasterThread() {
  if (set_) unsetenv("LP_NUM_THREADS");
}

}  // namespace trelvo
