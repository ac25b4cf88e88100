/*
 * Checks the pictures built into the program and the pixel work done on them. Names go through
 * embedded_picture to bytes and through decode_image to an optional Image, whose size,
 * transparency and lettering are then measured. The recolouring tests skip decoding and build
 * small flat images, so each expected byte can be worked out by hand. Pixels are four bytes, red,
 * green, blue, alpha, row after row without padding, and the index sums rely on that.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "brand/game_art.h"
#include "brand/palette.h"

namespace trelvo {
namespace {

Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  Image img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, a});
  return img;
}

TEST(GameArt, EmbeddedPicturesDecodeAtTheirSizes) {
  struct Case {
    const char* name;
    int w, h;
    bool alpha;
  } cases[] = {{"lol-icon", 128, 128, false},   {"pubg-icon", 128, 128, false}, {"lol-logo", 360, 139, true},
               {"valorant-logo", 360, 52, true}, {"deadlock-logo", 120, 120, true}, {"lol-wall", 1215, 717, false},
               {"cs2-wall", 1280, 413, false}};
  for (const Case& c : cases) {
    auto img = decode_image(embedded_picture(c.name));
    // Stops the test here, since the lines below dereference img.
    ASSERT_TRUE(img.has_value()) << c.name;
    EXPECT_EQ(img->width, c.w) << c.name;
    EXPECT_EQ(img->height, c.h) << c.name;
    bool transparent = false;
    // Starts at the first alpha byte and steps a whole pixel; one value below 255 is enough to
    // count as transparent.
    for (std::size_t i = 3; i < img->rgba.size(); i += 4) transparent |= img->rgba[i] < 255;
    EXPECT_EQ(transparent, c.alpha) << c.name;
  }
  // An unknown name gives empty bytes, which decode_image turns into no image, as tested below.
  EXPECT_TRUE(embedded_picture("fortnite-logo").empty());
  EXPECT_TRUE(embedded_picture("my-own-game-icon").empty());
}

// A logo spells the game's name: across the letters' middle row the ink breaks into many
// strokes, where a shape of bars or a blob gives one or two.
TEST(GameArt, LogosSpellTheirNames) {
  for (const char* name : {"lol-logo", "valorant-logo", "cs2-logo", "dota2-logo", "deadlock-logo"}) {
    auto img = decode_image(embedded_picture(name));
    ASSERT_TRUE(img.has_value()) << name;
    auto inked = [&](int x, int y) { return img->rgba[(static_cast<std::size_t>(y) * img->width + x) * 4 + 3] > 128; };
    // Start values are crossed, so a logo without ink leaves bottom at -1 and fails the check
    // before a middle row is computed.
    int top = img->height, bottom = -1;
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x)
        if (inked(x, y)) top = std::min(top, y), bottom = std::max(bottom, y);
    ASSERT_GE(bottom, top) << name << " has no ink";
    int y = (top + bottom) / 2, strokes = 0;
    // Counts left edges: a row like .##.# gives 2. The x == 0 test comes first so that inked is
    // not asked for column -1.
    for (int x = 0; x < img->width; ++x) strokes += inked(x, y) && (x == 0 || !inked(x - 1, y));
    EXPECT_GE(strokes, 6) << name;
  }
}

TEST(GameArt, UndecodableBytesGiveNothing) {
  // Begins like a PNG signature but breaks off after four bytes, so matching the opening alone
  // must not pass.
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(decode_image(junk).has_value());
  EXPECT_FALSE(decode_image({}).has_value());
}

TEST(GameArt, DarkLogosAreLightenedBrightOnesKept) {
  Image dark = solid(4, 1, 40, 10, 10, 255);  // three dark pixels and one bright: dark on average
  dark.rgba[4] = 250, dark.rgba[5] = 250, dark.rgba[6] = 250;  // one bright pixel stays
  lighten_dark_logo(dark);
  EXPECT_EQ((std::vector<std::uint8_t>(dark.rgba.begin(), dark.rgba.begin() + 4)),
            (std::vector<std::uint8_t>{TEXT.r, TEXT.g, TEXT.b, 255}));
  EXPECT_EQ(dark.rgba[4], 250);
  Image bright = solid(2, 2, 200, 200, 200, 255);
  // The call changes its argument in place, so a copy is kept to compare with.
  Image before = bright;
  lighten_dark_logo(bright);
  EXPECT_EQ(bright.rgba, before.rgba);
  Image faint = solid(2, 2, 0, 0, 0, 128);  // no pixel above alpha 128: left as it is
  before = faint;
  lighten_dark_logo(faint);
  EXPECT_EQ(faint.rgba, before.rgba);
  // A dark transparent pixel in a dark logo changes colour but keeps its alpha.
  Image mixed = solid(2, 1, 20, 20, 20, 255);
  mixed.rgba[7] = 0;
  lighten_dark_logo(mixed);
  EXPECT_EQ(mixed.rgba[4], TEXT.r);
  EXPECT_EQ(mixed.rgba[7], 0);
}

TEST(GameArt, GreyWallTones) {
  struct Case {
    std::uint8_t r, g, b;
    // White drops to 178, about 0.7 of 255; pure red keeps a slight tint, 27 above its green and
    // blue.
    std::uint8_t want[3];
  } cases[] = {{255, 255, 255, {178, 178, 178}}, {0, 0, 0, {0, 0, 0}}, {255, 0, 0, {59, 32, 32}}};
  for (const Case& c : cases) {
    // Alpha 77 differs from every expected colour value, so a mixed-up channel would show.
    Image g = grey_wall(solid(1, 1, c.r, c.g, c.b, 77));
    EXPECT_EQ(g.rgba[0], c.want[0]);
    EXPECT_EQ(g.rgba[1], c.want[1]);
    EXPECT_EQ(g.rgba[2], c.want[2]);
    EXPECT_EQ(g.rgba[3], 77);
  }
}

}  // namespace
}  // namespace trelvo
