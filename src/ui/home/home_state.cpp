/*
 * Turns the engine status and the window's flags into one HomeState, and that state into the
 * badge, status line, lock and animation answers. home_state() is the single place where competing
 * signals are ranked; the other state functions only switch on its result. home_layout() is
 * separate arithmetic that places the page's blocks. Nothing here keeps data between calls.
 */
#include "ui/home/home_state.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "ui/widgets.h"

namespace trelvo {

HomeState home_state(const EngineStatus& status, const HomeFlags& f) {
  switch (status.kind) {
    case EngineStatus::Kind::Active: return HomeState::On;
    case EngineStatus::Kind::Disconnecting: return HomeState::TurningOff;
    case EngineStatus::Kind::Connecting: return HomeState::Connecting;
    case EngineStatus::Kind::Off: break;
  }
  // The order is the priority: a running attempt hides an older problem or last_error, so a retry
  // shows Connecting rather than the previous failure.
  if (f.connect_pending) return HomeState::Connecting;
  if (f.launch_pending) return HomeState::WaitingForPermission;
  if (f.problem || f.last_error.has_value()) return HomeState::Problem;
  return HomeState::Off;
}

// Problem leaves switching open because home_state() returns it only while the engine is Off.
bool switching_locked(HomeState s) { return s != HomeState::Off && s != HomeState::Problem; }

bool home_animates(HomeState s) { return switching_locked(s); }

HomeBadge home_badge(HomeState s, std::string_view game_name, const std::optional<std::string>& last_error) {
  const Rgba grey_fill{16, 21, 30, 204}, blue_fill{11, 30, 36, 36};
  switch (s) {
    case HomeState::Off: return {"OFF · Press the button to start", TEXT_MUTED, grey_fill, LINE, false};
    case HomeState::WaitingForPermission:
      return {"Waiting for the system's permission", ACCENT, blue_fill, ACCENT, false};
    case HomeState::Connecting: return {"Connecting…", ACCENT, blue_fill, ACCENT, false};
    case HomeState::On: return {"ON for " + std::string(game_name), GREEN, Rgba{9, 31, 21, 36}, GREEN, true};
    case HomeState::TurningOff: return {"Turning off…", TEXT_MUTED, grey_fill, LINE, false};
    case HomeState::Problem:
      return {last_error.value_or("Couldn't connect. Try again."), RED, Rgba{36, 13, 15, 36}, RED, true};
  }
  // Reached only by a value outside the enum.
  return {};
}

// Two digits are a minimum, not a limit: 3661 gives 01:01:01 and 360000 gives 100:00:00.
std::string format_running_time(std::uint64_t t) {
  return fmt::format("{:02}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60);
}

std::string home_status_line(HomeState s, bool connect_pending, std::string_view relay_label,
                             std::optional<std::uint64_t> connected_at, std::uint64_t now_unix) {
  switch (s) {
    case HomeState::Off: return "Your game uses your normal internet.";
    case HomeState::WaitingForPermission: return "Type your password when the system asks.";
    case HomeState::Connecting:
      return connect_pending ? "Signing you in on our server…" : "Getting your fast route ready.";
    case HomeState::TurningOff: return "Your game is going back to your normal internet.";
    case HomeState::Problem: return "If it keeps happening, copy support info from Support.";
    case HomeState::On: break;
  }
  std::string line = "Fast route active";
  if (auto city = match_city_name(relay_label)) line += " · via " + *city;
  // The times are unsigned, so a clock set back behind connected_at must give 0; a plain
  // subtraction would wrap to a huge number.
  if (connected_at) line += " · " + format_running_time(now_unix > *connected_at ? now_unix - *connected_at : 0);
  return line;
}

// Inputs are snapped to 1/32 steps first. For 1400x700 the column is 1200 wide and starts at left
// + 100, lower_height is 300, and the 650-high block starts at top + 25.
HomeLayout home_layout(float left, float top, float width, float height) {
  auto snap = [](float v) { return std::round(v * 32) / 32; };
  left = snap(left), top = snap(top), width = snap(width), height = snap(height);
  HomeLayout l{};
  float w = std::min(width, 1200.0f);
  l.x0 = left + width / 2 - w / 2;
  l.x1 = l.x0 + w;
  // The 350 covers the picker (60), the game card (250) and two gaps of 20. Below a height of 506
  // the block stays at top and runs past the bottom.
  l.lower_height = std::clamp(height - 350, 156.0f, 300.0f);
  l.y0 = top + std::max(0.0f, (height - (350 + l.lower_height)) / 2);
  l.card_centre = l.y0 + 205;
  // The width less the 14 gap is split 1 to 1.25 between statistics and graph: 1186 gives about
  // 527 and 659.
  l.stats_right = l.x0 + (w - 14) / 2.25f;
  return l;
}

}  // namespace trelvo
