#pragma once
// The local checks of the create-account form.
#include <chrono>
#include <optional>
#include <string_view>

namespace trelvo {

inline constexpr std::string_view kJobStartFailure = "Trelvo couldn't start that. Try again in a moment.";

// The e-mail rule of the create-account form (the address is trimmed before).
bool email_looks_right(std::string_view email);
// The first failing check's sentence, in the form's order, or none when all pass.
std::optional<std::string_view> sign_up_problem(std::string_view first_name, std::string_view last_name,
                                                std::string_view email, std::string_view password,
                                                std::string_view confirm, bool consent);
// Whole seconds since the last confirmation mail; 0 when none was asked for or it lies ahead.
long resend_elapsed_seconds(std::optional<std::chrono::steady_clock::time_point> sent_at,
                            std::chrono::steady_clock::time_point now);

}  // namespace trelvo
