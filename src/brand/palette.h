#pragma once
// The one dark palette and the conversion of premultiplied colour bytes for the toolkit.
#include <cstdint>

namespace trelvo {

// Four colour bytes whose channels are premultiplied by their alpha.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

constexpr Rgba rgb(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
          static_cast<std::uint8_t>(hex), 255};
}

// The toolkit blends straight alpha: divide the premultiplied channels by the alpha so the
// colour on screen is the one the bytes mean.
std::uint32_t to_imgui(Rgba c);
// The colour at opacity k: all four bytes multiplied by k and rounded.
Rgba at_opacity(Rgba c, double k);

inline constexpr Rgba BG = rgb(0x0b0f17);
inline constexpr Rgba DEEP = rgb(0x0e131c);
inline constexpr Rgba PANEL = rgb(0x141a26);
inline constexpr Rgba SIDEBAR = rgb(0x1a2130);
inline constexpr Rgba PANEL_RAISED = rgb(0x1b2333);
inline constexpr Rgba PANEL_HOVER = rgb(0x242e42);
inline constexpr Rgba LINE = rgb(0x222b3b);
inline constexpr Rgba LINE_HOVER = rgb(0x3a4a63);
inline constexpr Rgba TEXT = rgb(0xe8eef7);
inline constexpr Rgba TEXT_SOFT = rgb(0xc9d3e2);
inline constexpr Rgba TEXT_MUTED = rgb(0x7b8798);
inline constexpr Rgba ACCENT = rgb(0x4fd8ff);
inline constexpr Rgba ACCENT_BRIGHT = rgb(0x7ae3ff);
inline constexpr Rgba ON_ACCENT = rgb(0x06121c);
inline constexpr Rgba GREEN = rgb(0x3ddc97);
inline constexpr Rgba AMBER = rgb(0xffc34d);
inline constexpr Rgba RED = rgb(0xff5c6c);
inline constexpr Rgba WHITE = rgb(0xffffff);

}  // namespace trelvo
