#pragma once
// The sign-in link: the trelvohq: scheme, the hand-over file pending-login.json and
// the window's side that turns it into a session.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/auth.h"
#include "core/json.h"
#include "core/result.h"

namespace trelvo {

inline constexpr const char* kLinkDidNotWork = "This link didn't work. Sign in with your email and password.";
// Shown for a link that carries its own error text: that text goes to the log only.
inline constexpr const char* kSignInLinkFailed = "That sign-in link didn't work. Sign in with your email and password.";

// Runs one command (argument vector, no shell) to its end; the status is not looked at.
using CommandRunner = std::function<void(const std::vector<std::string>& argv)>;

// The scheme handler entry: $XDG_DATA_HOME/applications/trelvohq.desktop, then
// "xdg-mime default", each only when it would change something. Never fails towards the
// caller; the running executable's form does nothing in an elevated process.
std::filesystem::path url_handler_desktop_file();
std::string url_handler_desktop_entry(const std::filesystem::path& exe);
void register_url_protocol(const std::filesystem::path& exe, const CommandRunner& run);
void register_url_protocol();  // the running executable, xdg-mime as a child process

// Link parameters: names as written, values decoded; a later name replaces an earlier one.
std::map<std::string, std::string> sign_in_link_params(std::string_view link);
std::string decode_link_value(std::string_view value);

std::filesystem::path pending_login_path();
void handle_sign_in_link(std::string_view link);
bool pending_login_exists();
// Removes the hand-over file unread: a link never replaces a signed-in session.
void set_aside_pending_login();

// None: no usable pending login. A failure: the user message. Otherwise the session.
std::optional<Result<Auth>> take_pending_login();

// The hand-over file read and removed, for the window to hand to its link job; none when
// there is none or it is unusable.
std::optional<Json> take_pending_document();
// What take_pending_login makes of a document taken that way.
std::optional<Result<Auth>> login_from_pending(const Json& doc);

// "link-asked.json" in the home folder: the address this window sent a sign-up or confirmation
// mail to, and when. Within the hour after it, a link for that account is the one it asked for.
std::filesystem::path link_asked_path();
void mark_link_asked(std::string_view email);
// The address of a mail sent within the hour; none without a mark, or with a stale or damaged one.
std::optional<std::string> link_asked_address();
void clear_link_asked();
// Addresses as the service keeps them: surrounding spaces and ASCII case do not count.
bool same_address(std::string_view a, std::string_view b);

}  // namespace trelvo
