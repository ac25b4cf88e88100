/*
 * Turns the start-up settings into window options and hands them to the toolkit, with a callback
 * that builds the app from the recovery message and the requested tab.
 */
#include "app/window_branch.h"

#include "core/home.h"
#include "icon_art/icon.h"
#include "ui/app.h"
#include "ui/runner.h"

namespace trelvo {

Status run_window(const WindowStart& start) {
  WindowOptions options;
  options.title = "Trelvo";
  options.width = 1280;
  options.height = 720;
  options.min_width = 960;
  options.min_height = 620;
  options.icon_size = 128;
  options.icon = render_app_icon(128, IconOn, true);
  options.persistence = home_dir() / "ui-state.ini";
  options.app_name = "TrelvoHQ";
  return run_toolkit(options, [&] { return new_app(start.recovery_message, start.screenshot_tab); });
}

}  // namespace trelvo
