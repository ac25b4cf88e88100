#include "ui/present.h"

#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GL/glx.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>
#undef Status  // Xlib names its int type as our result type

#include <algorithm>
#include <cmath>
#include <cstdint>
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
  bool whole = !have_last_ || fb_w != w_ || fb_h != h_;
  for (int n = 0; n < d.CmdListsCount; ++n) {
    const ImDrawList& list = *d.CmdLists[n];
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
        cur_.push_back({vertex_hash(vertex_hash(vertex_hash(base, a), b), e), r});
      }
    }
  }
  w_ = fb_w, h_ = fb_h;
  have_last_ = true;
  std::swap(last_, cur_);  // last_: this frame, cur_: the one before
  const std::vector<Prim>& now = last_;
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

WindowPresenter::WindowPresenter(GLFWwindow* w) : w_(w) {
  Display* dpy = glfwGetX11Display();
  const char* ext = dpy != nullptr ? glXQueryExtensionsString(dpy, DefaultScreen(dpy)) : nullptr;
  if (ext != nullptr && std::strstr(ext, "GLX_MESA_copy_sub_buffer") != nullptr)
    copy_sub_ = reinterpret_cast<void (*)(void*, unsigned long, int, int, int, int)>(
        glfwGetProcAddress("glXCopySubBufferMESA"));
}

// The list keeps only the commands and triangles that reach the area, each clipped to it.
void WindowPresenter::cut_list(ImDrawList& list, const Kept& all, PixelRect area, const ImDrawData& d, int fb_h) {
  list.IdxBuffer.resize(0);
  list.CmdBuffer.resize(0);
  for (const ImDrawCmd& c : all.cmds) {
    if (c.UserCallback != nullptr) {
      list.CmdBuffer.push_back(c);
      continue;
    }
    PixelRect cut = intersect(scissor_of(c, d, fb_h), area);
    if (cut.empty()) continue;
    ImDrawCmd out = c;
    out.ClipRect = clip_for(cut, d);
    out.IdxOffset = static_cast<unsigned>(list.IdxBuffer.Size);
    const ImDrawIdx* idx = all.idx.Data + c.IdxOffset;
    const ImDrawVert* vtx = list.VtxBuffer.Data + c.VtxOffset;
    for (unsigned k = 0; k + 2 < c.ElemCount; k += 3) {
      if (intersect(triangle_bounds(vtx[idx[k]], vtx[idx[k + 1]], vtx[idx[k + 2]], d), cut).empty()) continue;
      list.IdxBuffer.push_back(idx[k]), list.IdxBuffer.push_back(idx[k + 1]), list.IdxBuffer.push_back(idx[k + 2]);
    }
    out.ElemCount = static_cast<unsigned>(list.IdxBuffer.Size) - out.IdxOffset;
    if (out.ElemCount > 0) list.CmdBuffer.push_back(out);
  }
}

void WindowPresenter::draw_area(ImDrawData* d, PixelRect area, int fb_h) {
  glEnable(GL_SCISSOR_TEST);
  glScissor(area.x0, fb_h - area.y1, area.x1 - area.x0, area.y1 - area.y0);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  for (int n = 0; n < d->CmdListsCount; ++n) cut_list(*d->CmdLists[n], kept_[static_cast<std::size_t>(n)], area, *d, fb_h);
  ImGui_ImplOpenGL3_RenderDrawData(d);
  last_pixels_ += area.area();
}

bool WindowPresenter::present(ImDrawData* d, Rgba clear) {
  last_pixels_ = 0;
  int fb_w = 0, fb_h = 0;
  glfwGetFramebufferSize(w_, &fb_w, &fb_h);
  if (d == nullptr || fb_w <= 0 || fb_h <= 0) return false;
  if (clear.r != clear_.r || clear.g != clear_.g || clear.b != clear_.b) diff_.forget();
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
    return true;
  }
  // The frame's own commands and indices are kept aside while each area draws a cut of them.
  kept_.resize(static_cast<std::size_t>(d->CmdListsCount));
  for (int n = 0; n < d->CmdListsCount; ++n) {
    kept_[n].idx.swap(d->CmdLists[n]->IdxBuffer);
    kept_[n].cmds.swap(d->CmdLists[n]->CmdBuffer);
  }
  for (const PixelRect& area : damage) draw_area(d, area, fb_h);
  for (int n = 0; n < d->CmdListsCount; ++n) {
    kept_[n].idx.swap(d->CmdLists[n]->IdxBuffer);
    kept_[n].cmds.swap(d->CmdLists[n]->CmdBuffer);
  }
  Display* dpy = glfwGetX11Display();
  for (const PixelRect& a : damage)
    copy_sub_(dpy, glfwGetGLXWindow(w_), a.x0, fb_h - a.y1, a.x1 - a.x0, a.y1 - a.y0);
  return true;
}

}  // namespace trelvo
