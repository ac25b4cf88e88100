#include "ui/tray_steps.h"

#include "core/log.h"
#include "icon_art/icon.h"
#include "ui/actions.h"
#include "ui/turn_on.h"

namespace trelvo {
namespace {

constexpr const char* kTarget = "Trelvo::ui";
constexpr std::uint32_t kTraySize = 32;

// The blink phase needs only a steadily rising number of seconds.
double input_time(const App& app) { return std::chrono::duration<double>(app.now().time_since_epoch()).count(); }

void toggle_connection(App& app) {
  if (app.engine_state.status.kind == EngineStatus::Kind::Off) {
    app.problem = false;
    turn_on(app);
  } else if (app.link) {
    app.link->send(Cmd::Disconnect{});
  }
}

}  // namespace

void show_app_window(App& app, WindowControl& w) {
  app.hidden = false;
  w.set_visible(true);
  w.set_minimised(false);
  w.focus();
}

void begin_quit(App& app, WindowControl& w) {
  if (app.quit_started) return;
  log_info(kTarget, "quit requested");
  app.quit_started = app.now();
  if (app.link) app.link->shutdown();
  w.request_repaint(0);
}

void handle_tray_events(App& app, WindowControl& w) {
  for (const auto& event : take_tray_events()) {
    switch (tray_action(event, app.tray ? &*app.tray : nullptr)) {
      case TrayAction::ShowWindow: show_app_window(app, w); break;
      case TrayAction::Toggle: toggle_connection(app); break;
      case TrayAction::Quit: begin_quit(app, w); break;
      case TrayAction::None: break;
    }
  }
}

void update_tray(App& app, WindowControl& w) {
  if (!app.tray || !app.tray->icon) return;
  TrayState& tray = *app.tray;
  bool launching = app.link && app.link->launch_pending();
  TrayLook look = tray_look(app.engine_state.status.kind, app.problem, app.last_error.has_value(), launching,
                            app.engine_state.game);
  std::uint8_t shown = look.variant;
  if (look.working) {
    shown = tray_blink_variant(look.variant, input_time(app));
    w.request_repaint(0.15);
  }
  // Failures are not retried until the look changes again.
  if (shown != app.tray_icon_variant) {
    auto image = render_app_icon(kTraySize, shown, true);
    if (image.size() == std::size_t(kTraySize) * kTraySize * 4) (void)tray.icon->set_icon(image, kTraySize);
    app.tray_icon_variant = shown;
  }
  if (look.tooltip != tray.tooltip) {
    (void)tray.icon->set_tooltip(look.tooltip);
    tray.tooltip = look.tooltip;
  }
  // Kept apart from the tooltip: Off while the helper starts and Connecting share one tooltip,
  // yet the item must say what a click does.
  if (look.toggle_text != tray.toggle_text) {
    (void)tray.icon->set_item_text(tray.toggle_item, look.toggle_text);
    tray.toggle_text = look.toggle_text;
  }
}

}  // namespace trelvo
