/*
 * Carries tray events to the GUI thread and decides what they mean and how the icon should look.
 * The two handlers append to one locked, process-wide queue and then wake the GUI thread, which
 * empties it with take_tray_events and asks tray_action about each event. tray_look and
 * tray_blink_variant are pure functions of their arguments.
 */
#include "ui/tray.h"

#include <cmath>

namespace trelvo {

TrayEvents& tray_events() {
  static TrayEvents events;
  return events;
}

std::vector<TrayEvent> take_tray_events() {
  std::vector<TrayEvent> out;
  auto& q = tray_events();
  std::lock_guard lock(q.lock);
  // Only the swap happens under the lock, so the tray thread is not held up while the events are
  // handled.
  out.swap(q.list);
  return out;
}

namespace {
void push(const std::function<void()>& wake, TrayEvent event) {
  {
    auto& q = tray_events();
    std::lock_guard lock(q.lock);
    q.list.push_back(std::move(event));
  }
  // Called after the event is queued and the lock released, so a woken thread finds the event and
  // can take the lock at once.
  if (wake) wake();
}
}  // namespace

void on_tray_icon_event(const std::function<void()>& wake, TrayIconEvent event) { push(wake, std::move(event)); }

void on_tray_menu_event(const std::function<void()>& wake, std::string item_id) {
  push(wake, TrayMenuEvent{std::move(item_id)});
}

TrayIconEvent on_sni_activation(SniActivation which, int x, int y) {
  TrayIconEvent e;
  e.kind = TrayIconEvent::Kind::Click;
  e.position = {double(x), double(y)};
  // tray_action shows the window only for a released left button, so Up is needed here.
  e.state = TrayButtonState::Up;
  switch (which) {
    case SniActivation::Activate: e.button = TrayButton::Left; break;
    case SniActivation::SecondaryActivate: e.button = TrayButton::Middle; break;
    case SniActivation::ContextMenu: e.button = TrayButton::Right; break;
  }
  return e;
}

TrayLook tray_look(EngineStatus::Kind status, bool problem, bool last_error_present, bool launch_under_way,
                   const std::string& game) {
  using K = EngineStatus::Kind;
  TrayLook look;
  look.working = status == K::Connecting || launch_under_way;
  look.toggle_text = status == K::Off ? "Turn ON" : "Turn OFF";
  switch (status) {
    case K::Off:
      // A problem outranks a launch under way in tooltip and variant, though working stays true in
      // that case.
      if (problem || last_error_present) {
        look.tooltip = "Trelvo · Problem, click to see", look.variant = 3;
      } else if (look.working) {
        look.tooltip = "Trelvo · Connecting…", look.variant = 1;
      } else {
        look.tooltip = "Trelvo · OFF", look.variant = 2;
      }
      break;
    case K::Connecting: look.tooltip = "Trelvo · Connecting…", look.variant = 1; break;
    case K::Active: look.tooltip = "Trelvo · ON · " + game, look.variant = 0; break;
    case K::Disconnecting: look.tooltip = "Trelvo · Turning off…", look.variant = 2; break;
  }
  return look;
}

std::uint8_t tray_blink_variant(std::uint8_t chosen, double t) {
  if (!(t > 0)) t = 0;  // negative (or NaN) input time counts as 0
  // At t = 0.7 the phase is 1, odd, and gives variant 2; at t = 1.3 it is 2 and gives the chosen
  // one.
  auto phase = static_cast<std::uint64_t>(std::floor(t / 0.6));
  return phase % 2 == 1 ? std::uint8_t{2} : chosen;
}

TrayAction tray_action(const TrayEvent& event, const TrayState* tray) {
  if (const auto* icon = std::get_if<TrayIconEvent>(&event)) {
    using K = TrayIconEvent::Kind;
    if (icon->kind == K::DoubleClick) return TrayAction::ShowWindow;
    if (icon->kind == K::Click && icon->button == TrayButton::Left && icon->state == TrayButtonState::Up)
      return TrayAction::ShowWindow;
    return TrayAction::None;
  }
  const auto& menu = std::get<TrayMenuEvent>(event);
  // Without the tray there are no ids to compare with; icon events were already answered above.
  if (tray == nullptr) return TrayAction::None;
  if (menu.id == tray->open_id) return TrayAction::ShowWindow;
  if (menu.id == tray->toggle_id) return TrayAction::Toggle;
  if (menu.id == tray->quit_id) return TrayAction::Quit;
  return TrayAction::None;
}

}  // namespace trelvo
