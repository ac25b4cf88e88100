#pragma once
// The one state the Home page follows, derived each frame from the engine's state and the
// window's own flags, and the texts and colours that state shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brand/palette.h"
#include "engine/engine_state.h"

namespace trelvo {

enum class HomeState : std::uint8_t { Off = 0, WaitingForPermission = 1, Connecting = 2, On = 3, TurningOff = 4, Problem = 5 };

// The window's flags that decide the state while the engine itself is Off.
struct HomeFlags {
  bool connect_pending = false;  // the connect job is running
  bool launch_pending = false;   // the network helper was started and has not connected yet
  bool problem = false;
  std::optional<std::string> last_error;
  bool connect_sent = false;  // the job is done and Connect went out; the engine has not shown it yet
};

HomeState home_state(const EngineStatus& status, const HomeFlags& flags);
struct App;
// The flags of the App now. The App keeps `connect_pending` until the engine shows the attempt;
// while the helper it sent the connect to is still being started, the permission wait shows.
HomeFlags home_flags(const App& app);
// Switching games is allowed only while the connection is off.
bool switching_locked(HomeState s);
// The states that animate and repaint every 33 ms.
bool home_animates(HomeState s);

struct HomeBadge {
  std::string text;
  Rgba colour;  // text and dot
  Rgba fill;
  Rgba outline;
  bool dot;
};

HomeBadge home_badge(HomeState s, std::string_view game_name, const std::optional<std::string>& last_error);
// `now_unix` is the system time in whole seconds.
std::string home_status_line(HomeState s, bool connect_pending, std::string_view relay_label,
                             std::optional<std::uint64_t> connected_at, std::uint64_t now_unix);
// "HH:MM:SS" with hours not wrapped.
std::string format_running_time(std::uint64_t seconds);

struct HomeLayout {
  float x0, x1, y0;  // content column and the top of the block
  float lower_height;
  float card_centre;  // vertical centre of the game card
  float stats_right;  // right edge of the statistics card
};
HomeLayout home_layout(float left, float top, float width, float height);

}  // namespace trelvo
