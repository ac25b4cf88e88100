#pragma once
#include <optional>
#include <string>

#include "core/result.h"

namespace trelvo {

// What start-up hands the window once it has settled everything else.
struct WindowStart {
  std::optional<std::string> recovery_message;  // from the route recovery at start-up
  std::optional<std::string> screenshot_tab;    // the page after the first "--screenshot-tab"
};

// Renders the icon, builds the window options and runs the GUI toolkit until the window has
// closed. A toolkit that cannot start is a failure whose message is the toolkit's error text.
Status run_window(const WindowStart& start);

}  // namespace trelvo
