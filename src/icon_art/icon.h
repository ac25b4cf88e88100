#pragma once
// The program's icon, drawn in code at any size: a C-shaped ring with a state mark in its centre.
#include <cstdint>
#include <vector>

namespace trelvo {

enum IconState : std::uint8_t { IconOn = 0, IconConnecting = 1, IconOff = 2, IconProblem = 3 };

// size × size × 4 bytes of straight-alpha RGBA, rows top to bottom; empty for size 0.
std::vector<std::uint8_t> render_app_icon(std::uint32_t size, std::uint8_t state, bool tile);

}  // namespace trelvo
