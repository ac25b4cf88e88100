// Lower-casing for the relay city match: full Unicode mappings, no process-wide locale.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "ui/lower_case.h"
#include "ui/widgets.h"

namespace trelvo {
namespace {

TEST(LowerCase, FullMappingsInAnyLocale) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"ÅRHUS", "århus"},
      {"GROẞ", "groß"},                // capital sharp s
      {"İSTANBUL", "i\u0307stanbul"},  // one letter becomes two: i and a combining dot
      {"ΣΟΦΟΣ", "σοφος"},              // a final sigma by its place in the word
      {"КИЕВ", "киев"},
      {"a\xff Z", "a\xff z"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_case(c.text), c.want) << c.text;
}

TEST(LowerCase, CityMatchLeavesTheProcessLocaleAlone) {
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  EXPECT_EQ(match_city_name("ÅRHUS-ZÜRICH / ZURICH 2"), "Zurich");
  EXPECT_EQ(match_city_name("ΑΘΗΝΑ · WARSAW"), "Warsaw");
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before);
}

}  // namespace
}  // namespace trelvo
