#pragma once
// The direct-ping baseline: while the connection is off, the "direct-ping" thread pings the
// selected game's servers over the normal connection, so the Home page can show what the
// connection is like without the tunnel and compare it with the tunnel afterwards.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "engine/engine_state.h"
#include "platform/net.h"
#include "routes/game_route.h"

namespace trelvo {

struct DirectPingSample {
  double time = 0;               // wall-clock Unix seconds with fraction; 0 before 1970
  std::optional<double> rtt_ms;  // none: no reply within the time-out
};

inline constexpr std::size_t kDirectPingSamples = 200;

// Written by the frame logic every frame, read by the thread once per cycle.
struct DirectPingControl {
  std::mutex lock;
  bool enabled = false;
  Ipv4 target;
};

// Appended by the thread, copied by the Home page.
struct DirectPingSamples {
  std::mutex lock;
  std::deque<DirectPingSample> ring;  // oldest first, at most kDirectPingSamples
};

// The two handles the App and the thread share; never locked together.
struct DirectPing {
  std::shared_ptr<DirectPingControl> control = std::make_shared<DirectPingControl>();
  std::shared_ptr<DirectPingSamples> samples = std::make_shared<DirectPingSamples>();
};

void set_direct_ping(DirectPingControl& control, bool enabled, Ipv4 target);
// Appends one sample and drops the oldest beyond kDirectPingSamples.
void append_direct_ping(DirectPingSamples& samples, DirectPingSample sample);
std::vector<DirectPingSample> copy_direct_ping(DirectPingSamples& samples);

// What one cycle needs from the world: the echo and the wall clock.
struct DirectPingIo {
  std::function<std::optional<double>(Ipv4)> echo;
  std::function<double()> wall_now;
};
// One cycle without its pause: reads the control and, when enabled, pings and appends.
void direct_ping_cycle(const DirectPing& ping, const DirectPingIo& io);

struct DirectPingTiming {
  std::chrono::milliseconds period{2000};
  std::chrono::milliseconds timeout{1000};
};
// The thread body: never returns, except when no ICMP socket can be opened (logged once).
void direct_ping_loop(DirectPing ping, DirectPingTiming timing = {});
// Starts "direct-ping" (not joined); a thread that cannot start leaves no baseline.
void spawn_direct_ping(const DirectPing& ping, DirectPingTiming timing = {});

// What the frame logic knows when it picks the target.
struct DirectPingInputs {
  EngineStatus::Kind status = EngineStatus::Kind::Off;
  bool connect_pending = false;
  bool signed_in = false;
  std::span<const Ipv4> match_servers, top_servers;
  const Game* game = nullptr;  // the selected game, null when the catalog lacks it
  std::string_view region;
};
// The address to ping, none when the baseline must not run.
std::optional<Ipv4> direct_ping_target(const DirectPingInputs& in);
// The address that stands for a route: the network plus 1, or the network itself for /31 and /32.
Ipv4 route_ping_address(const GameRoute& route);

}  // namespace trelvo
