#pragma once
// The game pictures: embedded PNG and JPEG files decoded on first use into textures.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trelvo {

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha
};

// PNG or JPEG bytes to 8-bit RGBA; none (and a warning) when they do not decode.
std::optional<Image> decode_image(std::span<const std::uint8_t> bytes);

// A logo whose opaque pixels are dark on average gets its dark pixels in TEXT, alpha kept.
void lighten_dark_logo(Image& logo);
// The two-tone copy of a wall.
Image grey_wall(const Image& wall);

struct GameArt {
  std::optional<unsigned> icon, logo, wall, wall_grey;  // toolkit textures
};

// The embedded file of "{id}-icon", "{id}-logo" or "{id}-wall"; empty when there is none.
std::span<const std::uint8_t> embedded_picture(const std::string& name);

// The art of a game id, built on its first request and kept afterwards.
const GameArt& load_game_art(std::map<std::string, GameArt>& games, const std::string& id);

}  // namespace trelvo
