// Draws the game pictures the window embeds: our own abstract art in each game's colours, at
// the sizes and names the window expects (no game's own marks). Run by the build.
// Usage: generate_art OUTPUT_DIR LOGO_FONT_FILE
#include <stb_image_write.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One row drives all pictures of a game. The id starts the output file names and also seeds the
// layout through seed_of, so renaming a game moves its disc and hills too.
struct Hue {
  const char* id;
  float r, g, b;  // the game's main colour, 0..1
  // Set for games whose logo takes a quarter of the main colour with no lift; the others keep the
  // full colour, mixed 35% towards white.
  bool dark_logo;
};

// The first row doubles as the fallback of hue(), so its place matters. Each row gets an icon,
// while logos and walls are drawn just for the ids in their own tables.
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
  const char* name;  // the logo spells it
};
const Logo kLogos[] = {{"lol", 360, 139, "League of Legends"},
                       {"valorant", 360, 52, "VALORANT"},
                       {"cs2", 360, 77, "Counter-Strike 2"},
                       {"dota2", 360, 77, "Dota 2"},
                       {"deadlock", 120, 120, "Deadlock"}};
struct Wall {
  const char* id;
  int w, h;
};
const Wall kWalls[] = {{"lol", 1215, 717}, {"valorant", 1280, 413}, {"cs2", 1280, 413}, {"dota2", 1280, 413}, {"deadlock", 1280, 413}};

// Clamping first lets callers pass brightness above 1 without wrapping round; adding 0.5 rounds to
// nearest, so 0.5 gives 127.5 + 0.5 = 128.
std::uint8_t byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.f, 1.f) * 255 + 0.5f); }

// The reference points into the constant table, so it stays valid for the whole run. An unknown id
// gets the first row instead of an error.
const Hue& hue(const std::string& id) {
  for (const Hue& h : kGames)
    if (id == h.id) return h;
  return kGames[0];
}

// 32-bit FNV-1a: xor, then multiply, with the unsigned product wrapping. The cast keeps the result
// the same where char is signed, so an id gives the same picture on each build.
std::uint32_t seed_of(const std::string& id) {
  std::uint32_t s = 2166136261u;
  for (char c : id) s = (s ^ static_cast<unsigned char>(c)) * 16777619u;
  return s;
}

// The icon: a diagonal gradient with concentric rings and a bright disc, placed per game.
std::vector<std::uint8_t> icon(const Hue& h) {
  const int n = 128;
  std::uint32_t s = seed_of(h.id);
  // Both coordinates fall in 40..87, taken from different bits of the seed, so the disc of radius
  // 18 stays inside the 128-pixel square (22 to 105 at the extremes).
  float cx = 40 + s % 48, cy = 40 + (s >> 8) % 48;
  std::vector<std::uint8_t> px(n * n * 3);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      float t = (x + y) / (2.f * n);
      float d = std::hypot(x - cx, y - cy);
      float ring = 0.5f + 0.5f * std::cos(d / 6.f);
      // The gradient part falls from 0.85 at the top left to about 0.35 at the bottom right, and
      // the rings add up to 0.15, one ring about every 38 pixels.
      float k = 0.35f + 0.5f * (1 - t) + 0.15f * ring;
      if (d < 18) k = 1.2f;
      px[(y * n + x) * 3 + 0] = byte(h.r * k);
      px[(y * n + x) * 3 + 1] = byte(h.g * k);
      px[(y * n + x) * 3 + 2] = byte(h.b * k);
    }
  }
  return px;
}

// The logo: the game's name in the bold face, in the game's colour lifted towards white, left
// aligned and as large as fits; transparent around the letters. Names are ASCII.
std::vector<std::uint8_t> logo(const Hue& h, const Logo& l, const stbtt_fontinfo& font) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(l.w) * l.h * 4, 0);
  std::string name = l.name;
  // Adds advances and kerning exactly as the drawing loop below does. The two must stay in step,
  // or the fitted name would be cut off or too small.
  auto width_at = [&](float scale) {
    int advance = 0, bearing = 0;
    float x = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      stbtt_GetCodepointHMetrics(&font, name[i], &advance, &bearing);
      x += advance * scale;
      if (i + 1 < name.size()) x += scale * stbtt_GetCodepointKernAdvance(&font, name[i], name[i + 1]);
    }
    return x;
  };
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
  float scale = stbtt_ScaleForPixelHeight(&font, l.h * 0.62f);
  // Width grows in proportion to the scale, so one correction is enough: 712 pixels wide in a
  // 360-pixel logo gives a factor of 356 / 712 = 0.5. The min keeps a short name at its height
  // limit, and the 4 spare pixels match the pen's start at 2.
  scale = std::min(scale, scale * (l.w - 4) / width_at(scale));
  // descent is negative, so the sum is halved to find the middle: 800 and -200 at scale 0.05 put
  // the baseline 15 pixels below the centre.
  float baseline = l.h / 2.f + (ascent + descent) * scale / 2;  // the line's middle on the middle row
  float k = h.dark_logo ? 0.25f : 1.0f, lift = h.dark_logo ? 0.0f : 0.35f;
  std::uint8_t rgb[3] = {byte(h.r * k + (1 - h.r * k) * lift), byte(h.g * k + (1 - h.g * k) * lift),
                         byte(h.b * k + (1 - h.b * k) * lift)};
  float pen = 2;
  for (std::size_t i = 0; i < name.size(); ++i) {
    int gw = 0, gh = 0, ox = 0, oy = 0;
    // The rasteriser gets the fraction of the pen position and `left` gets the whole part;
    // together they place the letter without rounding its spacing.
    float shift = pen - std::floor(pen);
    unsigned char* g = stbtt_GetCodepointBitmapSubpixel(&font, scale, scale, shift, 0, name[i], &gw, &gh, &ox, &oy);
    int left = static_cast<int>(std::floor(pen)) + ox, top = static_cast<int>(std::lround(baseline)) + oy;
    for (int y = 0; y < gh; ++y)
      for (int x = 0; x < gw; ++x) {
        int X = left + x, Y = top + y;
        if (X < 0 || Y < 0 || X >= l.w || Y >= l.h || g[y * gw + x] == 0) continue;
        std::uint8_t* p = &px[(static_cast<std::size_t>(Y) * l.w + X) * 4];
        p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2];
        // Boxes of neighbouring letters can overlap after kerning; the larger coverage wins, so a
        // faint edge does not thin the letter before it.
        p[3] = std::max(p[3], g[y * gw + x]);
      }
    stbtt_FreeBitmap(g, nullptr);
    int advance = 0, bearing = 0;
    stbtt_GetCodepointHMetrics(&font, name[i], &advance, &bearing);
    pen += advance * scale;
    if (i + 1 < name.size()) pen += scale * stbtt_GetCodepointKernAdvance(&font, name[i], name[i + 1]);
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
        // v grows downwards, so a pixel below the ridge line is hill. Later layers start lower and
        // overwrite earlier ones, each darker: 0.18, 0.14, 0.10. The seed shifts each wave's
        // phase.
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: generate_art OUTPUT_DIR LOGO_FONT_FILE\n");
    return 2;
  }
  std::string dir = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  // A file that cannot be opened leaves this empty, which the check below catches. stbtt_InitFont
  // keeps a pointer to these bytes, so they must outlive the logo loop.
  std::vector<unsigned char> face((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  stbtt_fontinfo font;
  if (face.empty() || !stbtt_InitFont(&font, face.data(), stbtt_GetFontOffsetForIndex(face.data(), 0))) {
    std::fprintf(stderr, "generate_art: cannot read the font %s\n", argv[2]);
    return 1;
  }
  // The stb writers return 0 on failure, so each `!` adds one. A failed picture does not stop the
  // rest, but the exit code becomes 1.
  int failures = 0;
  for (const Hue& h : kGames) {
    auto px = icon(h);
    failures += !stbi_write_png((dir + "/" + h.id + "-icon.png").c_str(), 128, 128, 3, px.data(), 128 * 3);
  }
  for (const Logo& l : kLogos) {
    auto px = logo(hue(l.id), l, font);
    failures += !stbi_write_png((dir + "/" + l.id + "-logo.png").c_str(), l.w, l.h, 4, px.data(), l.w * 4);
  }
  for (const Wall& wl : kWalls) {
    auto px = wall(hue(wl.id), wl.w, wl.h);
    failures += !stbi_write_jpg((dir + "/" + wl.id + "-wall.jpg").c_str(), wl.w, wl.h, 3, px.data(), 88);
  }
  return failures == 0 ? 0 : 1;
}
