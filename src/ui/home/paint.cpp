#include "ui/home/paint.h"

#include <cmath>

#include "ui/text.h"

namespace trelvo {

ImVec2 put_text(ImDrawList* dl, ImVec2 at, Anchor anchor, std::string_view text, Family family, float size,
                Rgba colour) {
  ImFont* f = font_for(text, family, size);
  ImVec2 ts = f->CalcTextSizeA(size, 1e9f, 0, text.data(), text.data() + text.size());
  ImVec2 p = at;
  switch (anchor) {
    case Anchor::LeftCentre: p.y -= ts.y / 2; break;
    case Anchor::RightCentre: p.x -= ts.x, p.y -= ts.y / 2; break;
    case Anchor::Centre: p.x -= ts.x / 2, p.y -= ts.y / 2; break;
    case Anchor::LeftTop: break;
    case Anchor::RightTop: p.x -= ts.x; break;
    case Anchor::CentreTop: p.x -= ts.x / 2; break;
  }
  dl->AddText(f, size, p, to_imgui(colour), text.data(), text.data() + text.size());
  return ts;
}

// AddRect already moves its path half a pixel inwards, onto pixel centres: only the rest of half the
// width is added, and the corners are snapped to whole pixels so a 1-pt line fills one pixel row.
void inner_outline(ImDrawList* dl, ImVec2 a, ImVec2 b, Rgba colour, float radius, float width) {
  float h = width / 2 - 0.5f;
  a = {std::round(a.x), std::round(a.y)};
  b = {std::round(b.x), std::round(b.y)};
  dl->AddRect({a.x + h, a.y + h}, {b.x - h, b.y - h}, to_imgui(colour), radius, 0, width);
}

}  // namespace trelvo
