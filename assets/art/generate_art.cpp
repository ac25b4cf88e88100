// Draws the game pictures the window embeds: our own abstract art in each game's colours, at
// the sizes and names the window expects (no game's own marks). Run by the build.
// Usage: generate_art OUTPUT_DIR
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Hue {
  const char* id;
  float r, g, b;  // the game's main colour, 0..1
  bool dark_logo;
};

const Hue kGames[] = {
    {"lol", 0.78f, 0.62f, 0.25f, false},  {"valorant", 0.95f, 0.30f, 0.33f, false},
    {"cs2", 0.93f, 0.62f, 0.18f, false},  {"dota2", 0.30f, 0.05f, 0.05f, true},
    {"deadlock", 0.55f, 0.48f, 0.36f, true}, {"fortnite", 0.35f, 0.55f, 0.98f, false},
    {"apex", 0.85f, 0.20f, 0.18f, false}, {"ow2", 0.98f, 0.60f, 0.15f, false},
    {"r6", 0.40f, 0.45f, 0.55f, false},   {"rl", 0.20f, 0.55f, 0.95f, false},
    {"cod", 0.45f, 0.52f, 0.35f, false},  {"rivals", 0.80f, 0.15f, 0.25f, false},
    {"pubg", 0.90f, 0.70f, 0.30f, false},
};

struct Logo {
  const char* id;
  int w, h;
};
const Logo kLogos[] = {{"lol", 360, 139}, {"valorant", 360, 52}, {"cs2", 360, 77}, {"dota2", 360, 77}, {"deadlock", 120, 120}};
struct Wall {
  const char* id;
  int w, h;
};
const Wall kWalls[] = {{"lol", 1215, 717}, {"valorant", 1280, 413}, {"cs2", 1280, 413}, {"dota2", 1280, 413}, {"deadlock", 1280, 413}};

std::uint8_t byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.f, 1.f) * 255 + 0.5f); }

const Hue& hue(const std::string& id) {
  for (const Hue& h : kGames)
    if (id == h.id) return h;
  return kGames[0];
}

std::uint32_t seed_of(const std::string& id) {
  std::uint32_t s = 2166136261u;
  for (char c : id) s = (s ^ static_cast<unsigned char>(c)) * 16777619u;
  return s;
}

// The icon: a diagonal gradient with concentric rings and a bright disc, placed per game.
std::vector<std::uint8_t> icon(const Hue& h) {
  const int n = 128;
  std::uint32_t s = seed_of(h.id);
  float cx = 40 + s % 48, cy = 40 + (s >> 8) % 48;
  std::vector<std::uint8_t> px(n * n * 3);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      float t = (x + y) / (2.f * n);
      float d = std::hypot(x - cx, y - cy);
      float ring = 0.5f + 0.5f * std::cos(d / 6.f);
      float k = 0.35f + 0.5f * (1 - t) + 0.15f * ring;
      if (d < 18) k = 1.2f;
      px[(y * n + x) * 3 + 0] = byte(h.r * k);
      px[(y * n + x) * 3 + 1] = byte(h.g * k);
      px[(y * n + x) * 3 + 2] = byte(h.b * k);
    }
  }
  return px;
}

// The logo: three rounded bars of falling length on a transparent ground.
std::vector<std::uint8_t> logo(const Hue& h, int w, int hgt) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * hgt * 4, 0);
  float r = hgt / 8.f;
  for (int i = 0; i < 3; ++i) {
    float top = hgt * (0.12f + 0.29f * i), bottom = top + hgt * 0.22f, right = w * (0.95f - 0.2f * i);
    for (int y = 0; y < hgt; ++y) {
      for (int x = 0; x < w; ++x) {
        float dx = std::max({w * 0.05f + r - x, 0.f, x - (right - r)});
        float dy = std::max({top + r - y, 0.f, y - (bottom - r)});
        float d = std::hypot(dx, dy) - r;
        float a = std::clamp(0.5f - d, 0.f, 1.f);
        if (a <= 0) continue;
        std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
        float k = h.dark_logo ? 0.25f : 1.0f;
        p[0] = byte(h.r * k);
        p[1] = byte(h.g * k);
        p[2] = byte(h.b * k);
        p[3] = std::max(p[3], byte(a));
      }
    }
  }
  return px;
}

// The wall: a sky in the game's colour over layered hills.
std::vector<std::uint8_t> wall(const Hue& h, int w, int hgt) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * hgt * 3);
  std::uint32_t s = seed_of(h.id);
  for (int y = 0; y < hgt; ++y) {
    for (int x = 0; x < w; ++x) {
      float v = static_cast<float>(y) / hgt, u = static_cast<float>(x) / w;
      float k = 0.25f + 0.6f * (1 - v);
      for (int layer = 0; layer < 3; ++layer) {
        float ridge = 0.55f + 0.12f * layer + 0.08f * std::sin(u * (6 + layer * 3) + (s >> layer) % 7);
        if (v > ridge) k = 0.18f - 0.04f * layer;
      }
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = byte(h.r * k + 0.05f);
      p[1] = byte(h.g * k + 0.05f);
      p[2] = byte(h.b * k + 0.08f);
    }
  }
  return px;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: generate_art OUTPUT_DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  int failures = 0;
  for (const Hue& h : kGames) {
    auto px = icon(h);
    failures += !stbi_write_png((dir + "/" + h.id + "-icon.png").c_str(), 128, 128, 3, px.data(), 128 * 3);
  }
  for (const Logo& l : kLogos) {
    auto px = logo(hue(l.id), l.w, l.h);
    failures += !stbi_write_png((dir + "/" + l.id + "-logo.png").c_str(), l.w, l.h, 4, px.data(), l.w * 4);
  }
  for (const Wall& wl : kWalls) {
    auto px = wall(hue(wl.id), wl.w, wl.h);
    failures += !stbi_write_jpg((dir + "/" + wl.id + "-wall.jpg").c_str(), wl.w, wl.h, 3, px.data(), 88);
  }
  return failures == 0 ? 0 : 1;
}
