#pragma once
// The notification-area icon: a StatusNotifierItem with a com.canonical.dbusmenu menu on the
// user's session bus, served from its own "tray" thread. Its events reach the GUI thread only
// through the process-wide tray_events queue; the GUI thread is woken by the callback given at
// creation (the window passes glfwPostEmptyEvent).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "engine/engine_state.h"

namespace trelvo {

enum class TrayButton : std::uint8_t { Left, Right, Middle };
enum class TrayButtonState : std::uint8_t { Up, Down };

struct TrayPoint {
  double x = 0, y = 0;
};
struct TrayRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// An event of the icon itself. The session bus protocol reports only activations, so only
// Click is ever produced on Linux (see on_sni_activation); the other kinds keep the event model
// whole for the handling code.
struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::uint32_t tray_id = 0;
  TrayPoint position;
  TrayRect icon_rect;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;  // Click only
};

// A chosen menu item.
struct TrayMenuEvent {
  std::string id;
};

using TrayEvent = std::variant<TrayIconEvent, TrayMenuEvent>;

// The process-wide queue: the tray thread appends, the GUI thread swaps it out once a frame.
struct TrayEvents {
  std::mutex lock;
  std::vector<TrayEvent> list;
};
TrayEvents& tray_events();
// The whole content, in arrival order; the queue is left empty.
std::vector<TrayEvent> take_tray_events();

// The two handlers the tray thread calls: append under the lock, then wake the GUI thread.
void on_tray_icon_event(const std::function<void()>& wake, TrayIconEvent event);
void on_tray_menu_event(const std::function<void()>& wake, std::string item_id);

// What the session bus delivers on the icon and the icon event it becomes:
//   Activate (primary click)          -> Click, left button, released   (shows the window)
//   SecondaryActivate (middle click)  -> Click, middle button, released (ignored)
//   ContextMenu (secondary click)     -> Click, right button, released  (ignored; the host opens
//                                        the menu itself from the exported dbusmenu)
// Double click, enter, move and leave are not delivered by the protocol and never occur.
enum class SniActivation : std::uint8_t { Activate, SecondaryActivate, ContextMenu };
TrayIconEvent on_sni_activation(SniActivation which, int x, int y);

// The icon object (the running bus service). Setters may be called from any thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // 32 × 32 straight-alpha RGBA, as render_app_icon draws it.
  virtual Status set_icon(const std::vector<std::uint8_t>& rgba, std::uint32_t size) = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
  virtual Status set_item_text(const std::string& item_id, const std::string& text) = 0;
  // The unique bus name the item is served under (for tests and the log).
  virtual std::string bus_name() const = 0;
};

struct TrayState {
  std::unique_ptr<TrayIcon> icon;
  std::string open_id, toggle_id, quit_id;
  std::string tooltip;      // last tooltip set; empty at start
  std::string toggle_item;  // the item whose text switches between "Turn ON" and "Turn OFF"
  std::string toggle_text;  // last text set on the toggle item; empty at start
};

// Builds the menu ("Open Trelvo", "Turn ON", separator, "Quit Trelvo"), the OFF icon and the
// tooltip "Trelvo · OFF", registers the item with the bus's StatusNotifierWatcher and starts the
// "tray" thread. Absent when there is no usable session bus, no watcher, or the process runs as
// root on a bus it does not own; the reason is logged once. The window's close then quits.
std::optional<TrayState> create_tray(std::function<void()> wake);

// The look the icon should have for the engine's state.
struct TrayLook {
  std::string tooltip;
  std::uint8_t variant = 2;  // render_app_icon state
  bool working = false;      // blinking: show tray_blink_variant and repaint within 150 ms
  std::string toggle_text;   // "Turn ON" or "Turn OFF"
};
TrayLook tray_look(EngineStatus::Kind status, bool problem, bool last_error_present, bool launch_under_way,
                   const std::string& game);
// While working, the icon alternates with the OFF variant every 0.6 s of input time t.
std::uint8_t tray_blink_variant(std::uint8_t chosen, double t);

// What a queued event asks of the window. Menu events need the tray; without one they drop.
enum class TrayAction : std::uint8_t { None, ShowWindow, Toggle, Quit };
TrayAction tray_action(const TrayEvent& event, const TrayState* tray);

}  // namespace trelvo
