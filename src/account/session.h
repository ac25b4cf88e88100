#pragma once
// Sign-in, sign-up, password reset, confirmation mail and the session refresh.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "account/auth.h"
#include "core/json.h"
#include "core/result.h"

namespace trelvo {

// Whole seconds since 1970 by the system clock (0 before 1970). Tests may replace
// the source; an empty function restores the system clock.
std::uint64_t unix_now();
// When a session given `lifetime` seconds now ends; a lifetime beyond ten years is
// taken as ten years, so a huge one from outside never wraps the time around.
std::uint64_t session_expiry(std::uint64_t lifetime);
void set_unix_now_source(std::function<std::uint64_t()> source);

std::optional<Auth> session_from_token_reply(const Json& reply, const std::string& fallback_email);

// Refreshes when 60 seconds or less are left. One refresh runs at a time in the
// process, and a session whose refresh token this process already rotated takes
// the newer session instead of spending the used token again. A refresh the service
// refuses (a 4xx other than 429 and 409) ends the session: "Please sign in again.", or the
// blocked-account sentence.
Status refresh_session_if_needed(Auth& session);

// True when this process has replaced the session's refresh token by a newer one.
bool session_was_rotated(const Auth& session);
// Forgets every rotation (tests).
void forget_session_rotations();

Result<Auth> sign_in_with_password(const std::string& email, const std::string& password);

struct ConfirmationNeeded {};
using SignUpOutcome = std::variant<Auth, ConfirmationNeeded>;
Result<SignUpOutcome> sign_up(const std::string& email, const std::string& password, const std::string& first_name,
                              const std::string& last_name);

Status request_password_reset(const std::string& email);
Status resend_confirmation(const std::string& email);

}  // namespace trelvo
