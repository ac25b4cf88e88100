/*
 * Checks how broken UTF-8 is replaced and how Unicode space is trimmed, with the strings written
 * as raw bytes.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelvo {
namespace {

TEST(Utf8, InvalidSequencesAreReplaced) {
  // This is U+FFFD. A sequence cut short gives one of it for its two bytes, while the overlong
  // form gives one for each of its two bytes and the surrogate one for each of three.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"cs2.exe", "cs2.exe"},
      {"spiel\xc3\xa4.exe", "spiel\xc3\xa4.exe"},
      {"bad\xff.exe", "bad" + r + ".exe"},
      {"cut\xe2\x82", "cut" + r},
      {"overlong\xc0\xaf", "overlong" + r + r},
      {"surrogate\xed\xa0\x80", "surrogate" + r + r + r},
      {"emoji\xf0\x9f\x8e\xae", "emoji\xf0\x9f\x8e\xae"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TrimDropsUnicodeSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8", "x"},  // no-break space, ideographic space, line separator
      {"\t\n", ""},
      {"\xff ", "\xff"},  // an invalid byte is not space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace trelvo
