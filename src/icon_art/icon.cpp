/*
 * Draws the icon by testing 16 points in every pixel, placed on a 64 by 64 design grid whose
 * centre is (32, 32). sample() lays the tile, the ring and the centre mark over one another in
 * that order and tells whether any of them covers the point. render_app_icon averages the colours
 * of the covered points and turns their share into alpha, which smooths the edges.
 */
#include "icon_art/icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace trelvo {
namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb hex(std::uint32_t v) {
  return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0};
}

struct Stop {
  double at;
  Rgb colour;
};

Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Stops must be in rising order of position; outside them the end colours hold. With kGradientA, t
// = 0.19 lies halfway between 0 and 0.38, so the first two colours mix equally.
template <std::size_t N>
Rgb ramp(const std::array<Stop, N>& stops, double t) {
  if (t <= stops[0].at) return stops[0].colour;
  for (std::size_t i = 1; i < N; ++i) {
    // A position exactly on a stop belongs to the segment that ends there.
    if (t <= stops[i].at) {
      double span = stops[i].at - stops[i - 1].at;
      return mix(stops[i - 1].colour, stops[i].colour, (t - stops[i - 1].at) / span);
    }
  }
  return stops[N - 1].colour;
}

constexpr std::array<Stop, 4> kGradientA{{{0, hex(0x123f86)}, {0.38, hex(0x0a2352)}, {0.75, hex(0x030a1a)}, {1, hex(0x000000)}}};
constexpr std::array<Stop, 2> kGradientB{{{0, hex(0x23272e)}, {1, hex(0x050607)}}};
constexpr std::array<Stop, 3> kGradientC{{{0, hex(0x9befff)}, {0.45, hex(0x3fa9ff)}, {1, hex(0x2346e8)}}};
constexpr double kOpenAngle = 0.7454195;  // the angle of the vector (13, 12)

// Signed distance to a rounded square that fills the grid, negative inside: half side 18 + 14 =
// 32, corner radius 14. The point (32, 0) gives 0, on the edge, while the corner (0, 0) gives
// about 5.8, outside.
double tile_distance(double x, double y) {
  double ax = std::abs(x - 32) - 18, ay = std::abs(y - 32) - 18;
  double mx = std::max(ax, 0.0), my = std::max(ay, 0.0);
  return std::min(std::max(ax, ay), 0.0) + std::sqrt(mx * mx + my * my) - 14;
}

bool in_disc(double x, double y, double cx, double cy, double r) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool on_ring(double x, double y, double half_width) {
  double dist = std::hypot(x - 32, y - 32);
  double theta = std::atan2(y - 32, x - 32);
  // The ring has radius 18 and is open to the right, within kOpenAngle of the horizontal. Inside
  // that opening only the two discs count; they round off the ends of the stroke.
  if (std::abs(theta) > kOpenAngle) return std::abs(dist - 18) <= half_width;
  return in_disc(x, y, 45, 20, half_width) || in_disc(x, y, 45, 44, half_width);
}

// The colour of one sample, or false when no layer covers it.
bool sample(double x, double y, std::uint8_t state, bool tile, bool small, Rgb& out) {
  bool covered = false;
  bool lit = state == IconOn || state == IconConnecting;
  if (tile) {
    double d = tile_distance(x, y);
    if (d <= 0) {
      double r = std::min(1.0, std::hypot(x - 32, y - 34) / 40);
      out = lit ? ramp(kGradientA, r) : ramp(kGradientB, r);
      // The outermost unit of the tile replaces the gradient with a plain rim colour.
      if (d > -1) out = lit ? hex(0x1a2740) : hex(0x262a31);
      covered = true;
    }
  }
  if (on_ring(x, y, small ? 5.0 : 3.5)) {
    if (state == IconOn) {
      // Projects the point on the diagonal from (12, 10) to (52, 54); 3536 is 40² + 44², its
      // squared length. The centre (32, 32) gives 1768 / 3536 = 0.5.
      double u = std::clamp(((x - 12) * 40 + (y - 10) * 44) / 3536, 0.0, 1.0);
      out = ramp(kGradientC, u);
    } else {
      out = state == IconConnecting ? hex(0x3fa9ff) : hex(0x5b6472);
    }
    covered = true;
  }
  if (state == IconConnecting) {
    if (std::abs(std::hypot(x - 32, y - 32) - 7) <= 1.5) {
      out = hex(0x3fa9ff);
      covered = true;
    }
  } else if (in_disc(x, y, 32, 32, small ? 8 : 6)) {
    // Any state other than on, connecting or off ends up with the red mark.
    out = state == IconOn ? hex(0xeaf6ff) : state == IconOff ? hex(0x5b6472) : hex(0xff5c6c);
    covered = true;
  }
  return covered;
}

std::uint8_t channel(double mean) { return static_cast<std::uint8_t>(std::clamp(mean, 0.0, 1.0) * 255 + 0.5); }

}  // namespace

std::vector<std::uint8_t> render_app_icon(std::uint32_t size, std::uint8_t state, bool tile) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4, 0);
  // Sizes up to 32 get a thicker ring and a larger dot.
  bool small = size < 33;
  double unit = 64.0 / size;
  for (std::uint32_t py = 0; py < size; ++py) {
    for (std::uint32_t pxl = 0; pxl < size; ++pxl) {
      Rgb sum{0, 0, 0};
      int n = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          double x = (pxl + (i + 0.5) * 0.25) * unit, y = (py + (j + 0.5) * 0.25) * unit;
          Rgb c;
          if (sample(x, y, state, tile, small, c)) {
            sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
            ++n;
          }
        }
      }
      // Leaves the pixel fully transparent and avoids dividing by zero.
      if (n == 0) continue;
      std::uint8_t* p = &px[(static_cast<std::size_t>(py) * size + pxl) * 4];
      // Dividing by n rather than 16 keeps edge colours from darkening; coverage goes into alpha
      // alone, where 8 of 16 points give 128.
      p[0] = channel(sum.r / n);
      p[1] = channel(sum.g / n);
      p[2] = channel(sum.b / n);
      p[3] = static_cast<std::uint8_t>(std::clamp(n / 16.0 * 255 + 0.5, 0.0, 255.0));
    }
  }
  return px;
}

}  // namespace trelvo
