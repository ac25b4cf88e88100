/*
 * Turns premultiplied colour bytes into the toolkit's packed straight-alpha value, and scales them
 * for opacity.
 */
#include "brand/palette.h"

#include <algorithm>
#include <cmath>

namespace trelvo {

std::uint32_t to_imgui(Rgba c) {
  if (c.a == 0) return 0;
  // Half the alpha is added to round: 24 at alpha 77 gives 6158 / 77 = 79.
  auto straight = [&](std::uint8_t v) -> std::uint32_t {
    return std::min<std::uint32_t>(255, (v * 255u + c.a / 2) / c.a);
  };
  return straight(c.r) | straight(c.g) << 8 | straight(c.b) << 16 | std::uint32_t{c.a} << 24;
}

Rgba at_opacity(Rgba c, double k) {
  auto m = [&](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v * k), 0L, 255L));
  };
  return {m(c.r), m(c.g), m(c.b), m(c.a)};
}

}  // namespace trelvo
