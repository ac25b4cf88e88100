/*
 * Plain checks on values for the create-account form and the resend countdown: they hold no state
 * and draw nothing, so the caller decides what a returned sentence or count leads to.
 */
#include "ui/sign_in.h"

#include "core/utf8.h"

namespace trelvo {

bool email_looks_right(std::string_view e) {
  auto at = e.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (e.find('.', at + 1) == std::string_view::npos) return false;
  if (e.ends_with('.')) return false;
  return e.find(' ') == std::string_view::npos;
}

std::optional<std::string_view> sign_up_problem(std::string_view first_name, std::string_view last_name,
                                                std::string_view email, std::string_view password,
                                                std::string_view confirm, bool consent) {
  if (trim_unicode(first_name).empty() || trim_unicode(last_name).empty()) return "Enter your first and last name.";
  if (!email_looks_right(email)) return "That email address doesn't look right.";
  if (utf8_length(password) < 8) return "Choose a longer password (at least 8 characters).";
  if (password != confirm) return "The two passwords don't match.";
  if (!consent) return "Tick the box to agree to the Terms and Privacy Policy.";
  return std::nullopt;
}

long resend_elapsed_seconds(std::optional<std::chrono::steady_clock::time_point> sent_at,
                            std::chrono::steady_clock::time_point now) {
  // A send time after now would give a negative count, so it counts as 0. The cast below drops
  // fractions: 59.9 seconds gives 59.
  if (!sent_at || *sent_at > now) return 0;
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - *sent_at).count());
}

}  // namespace trelvo
