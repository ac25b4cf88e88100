#pragma once
// The two tray steps of the frame logic, and the window commands they share with it.
#include "ui/app.h"

namespace trelvo {

// Clears `hidden`, then shows, restores and focuses the window.
void show_app_window(App& app, WindowControl& w);
// Starts the quit sequence once: later calls do nothing.
void begin_quit(App& app, WindowControl& w);

// Takes every queued tray event and carries it out, in arrival order.
void handle_tray_events(App& app, WindowControl& w);
// Icon, tooltip and toggle item from the engine status; only with a tray.
void update_tray(App& app, WindowControl& w);

}  // namespace trelvo
