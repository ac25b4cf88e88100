/*
 * Turns a game's embedded pictures into textures, once per game id: decode to RGBA, brighten a
 * dark logo, upload, and for a wall also upload a greyed copy. Each picture is optional, and one
 * that is missing or cannot be decoded leaves its field empty.
 */
#include "brand/game_art.h"

#include <stb_image.h>

#include <algorithm>

#include "brand/art.h"
#include "brand/palette.h"
#include "core/log.h"

namespace trelvo {
namespace {

double luma(const std::uint8_t* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; }

std::optional<unsigned> texture_of(const std::string& name, bool logo, bool wall,
                                   std::optional<unsigned>* grey = nullptr) {
  auto img = decode_image(embedded_picture(name));
  if (!img) return std::nullopt;
  if (logo) lighten_dark_logo(*img);
  unsigned tex = make_texture(img->rgba, img->width, img->height);
  if (wall && grey != nullptr) {
    Image g = grey_wall(*img);
    if (unsigned t = make_texture(g.rgba, g.width, g.height)) *grey = t;
  }
  if (tex == 0) return std::nullopt;
  return tex;
}

}  // namespace

std::optional<Image> decode_image(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0, channels = 0;
  // The final 4 makes the decoder return RGBA whatever the picture holds, which the size computed
  // below relies on.
  stbi_uc* px = bytes.empty() ? nullptr
                              : stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  if (px == nullptr) {
    log_warn("Trelvo::brand", "image: {}", bytes.empty() ? "no picture data" : stbi_failure_reason());
    return std::nullopt;
  }
  Image img{w, h, std::vector<std::uint8_t>(px, px + static_cast<std::size_t>(w) * h * 4)};
  stbi_image_free(px);
  return img;
}

// The average counts only pixels with alpha above 128. If half of those have luma 40 and half 160,
// it is 100, so the dark half takes the TEXT colour; lighter pixels and every alpha value stay.
void lighten_dark_logo(Image& logo) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i + 3 < logo.rgba.size(); i += 4) {
    if (logo.rgba[i + 3] > 128) {
      sum += luma(&logo.rgba[i]);
      ++count;
    }
  }
  if (count == 0 || sum / count >= 110) return;
  for (std::size_t i = 0; i + 3 < logo.rgba.size(); i += 4) {
    if (luma(&logo.rgba[i]) < 110) {
      logo.rgba[i] = TEXT.r;
      logo.rgba[i + 1] = TEXT.g;
      logo.rgba[i + 2] = TEXT.b;
    }
  }
}

Image grey_wall(const Image& wall) {
  Image g = wall;
  for (std::size_t i = 0; i + 3 < g.rgba.size(); i += 4) {
    // Mostly luma with a little of the own colour, then darkened: (200, 100, 50) has luma 117.65,
    // so y is about 100 and the result is (91, 80, 75).
    double y = 0.85 * luma(&wall.rgba[i]);
    for (int c = 0; c < 3; ++c) {
      double v = std::clamp(0.7 * (0.15 * wall.rgba[i + c] + y), 0.0, 255.0);
      g.rgba[i + c] = static_cast<std::uint8_t>(v);
    }
  }
  return g;
}

const GameArt& load_game_art(std::map<std::string, GameArt>& games, const std::string& id) {
  auto it = games.find(id);
  if (it != games.end()) return it->second;
  GameArt art;
  if (!embedded_picture(id + "-icon").empty()) art.icon = texture_of(id + "-icon", false, false);
  if (!embedded_picture(id + "-logo").empty()) art.logo = texture_of(id + "-logo", true, false);
  if (!embedded_picture(id + "-wall").empty()) art.wall = texture_of(id + "-wall", false, true, &art.wall_grey);
  if (!art.wall) art.wall_grey.reset();
  // Stored even when pictures failed, so they are not decoded again. Map references stay valid
  // when other games are added.
  return games.emplace(id, art).first->second;
}

}  // namespace trelvo
