/*
 * Checks two decisions of the sign-in forms: the first problem in a filled-in sign-up form, and
 * the whole seconds since the last mail. Both get their input as arguments, the clock reading
 * included, so the tests need no window and no waiting.
 */
#include <gtest/gtest.h>

#include "ui/sign_in.h"

namespace trelvo {
namespace {

// The order is name, email, length, match, consent: the row with a tab as last name fails all five
// and reports only the name. Blank names are refused, but eight spaces pass as a password.
TEST(SignUpChecks, FirstFailingCheckInOrder) {
  const char* name = "Enter your first and last name.";
  const char* email = "That email address doesn't look right.";
  const char* shortpw = "Choose a longer password (at least 8 characters).";
  const char* differ = "The two passwords don't match.";
  const char* consent = "Tick the box to agree to the Terms and Privacy Policy.";
  struct Case {
    const char *first, *last, *mail, *pw, *confirm;
    bool consent;
    const char* want;  // null: all pass
  } cases[] = {
      {"Ana", "Lee", "ana@example.com", "password", "password", true, nullptr},
      {"   ", "Lee", "ana@example.com", "password", "password", true, name},
      {"Ana", "\t", "bad", "x", "y", false, name},
      {"Ana", "Lee", "@example.com", "password", "password", true, email},
      {"Ana", "Lee", "ana@example", "password", "password", true, email},
      {"Ana", "Lee", "ana@example.com.", "password", "password", true, email},
      {"Ana", "Lee", "a.na@example", "password", "password", true, email},
      {"Ana", "Lee", "ana @example.com", "password", "password", true, email},
      {"Ana", "Lee", "ana@example.com", "pässwör", "pässwör", true, shortpw},  // 7 characters, 9 bytes
      {"Ana", "Lee", "ana@example.com", "        ", "        ", true, nullptr},  // 8 spaces
      {"Ana", "Lee", "ana@example.com", "password", "Password", true, differ},
      {"Ana", "Lee", "ana@example.com", "password", "password", false, consent},
      {" Ana ", " Lee", "ana@example.com", "password", "password", true, nullptr},
  };
  for (const Case& c : cases) {
    auto got = sign_up_problem(c.first, c.last, c.mail, c.pw, c.confirm, c.consent);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.mail << " / " << c.pw << ": " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(passed)"), c.want) << c.first << " / " << c.mail << " / " << c.pw;
    }
  }
  // At 9 bytes the word would pass a minimum of 8 counted in bytes; only a count of characters
  // refuses it.
  EXPECT_EQ(std::string_view("pässwör").size(), 9u);
}

// No mail, or a mail time in the future, gives 0. Part seconds are cut off, so 59999 ms is 59, and
// 61 s is not capped at a minute.
TEST(ResendCountDown, WholeSecondsSinceTheMail) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(resend_elapsed_seconds(std::nullopt, now), 0);
  EXPECT_EQ(resend_elapsed_seconds(now + std::chrono::seconds(5), now), 0);
  EXPECT_EQ(resend_elapsed_seconds(now - std::chrono::milliseconds(59999), now), 59);
  EXPECT_EQ(resend_elapsed_seconds(now - std::chrono::seconds(61), now), 61);
}

}  // namespace
}  // namespace trelvo
