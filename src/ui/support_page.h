#pragma once
// The Support page: quick fixes, the Discord card and "Copy support info".
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "ui/app.h"
#include "ui/support_report.h"

namespace trelvo {

struct QuickFix {
  const char* question;
  const char* answer;
};
extern const std::array<QuickFix, 3> kQuickFixes;

// A click on question `clicked`: the open one closes, any other opens alone.
std::optional<std::size_t> after_quick_fix_click(std::optional<std::size_t> open, std::size_t clicked);

// What the Discord card does with the service's address.
enum class LinkAction {
  Hide,        // empty or not an https address: no card
  Open,        // the user's browser opens it
  ShowToCopy,  // a root window shows the address instead of starting a browser as root
};
LinkAction discord_link_action(std::string_view url, bool running_as_root);
// "https://" then a host, and no blank or control character anywhere.
bool is_https_address(std::string_view url);
// xdg-open with the address as its one argument (no shell); false when it could not start.
bool open_in_browser(const std::string& url);

// The report's inputs from the App (the engine state copy, the link's elevation and helper,
// the game-process watch, the relay profiles, the secrets to keep out) and from the system.
SupportReportInput support_report_input(const App& app);

void draw_support_page(App& app);

}  // namespace trelvo
