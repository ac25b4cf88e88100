#pragma once
// Textures of the program's mark and tile, drawn by the icon renderer and kept for the App's life.
#include <cstdint>
#include <vector>

namespace trelvo {

// A toolkit texture made from straight RGBA pixels, linear filtering, clamped edges, no mipmaps.
// 0 when the pixels do not fit the size.
unsigned make_texture(const std::vector<std::uint8_t>& rgba, int width, int height);

struct ArtStore {
  unsigned mark = 0;  // 0 until first requested
  unsigned tile = 0;
};

// 128 pixels, state ON, without the tile background.
unsigned mark_texture(ArtStore& art);
// 144 pixels, state ON, with the tile background.
unsigned tile_texture(ArtStore& art);

}  // namespace trelvo
