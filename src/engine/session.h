#pragma once
// The connect session: preconditions, bring-up, route install, one-second turns with
// live statistics, learned routes, in-place reconnect, failover and turn-off.
#include <chrono>

#include "core/channel.h"
#include "engine/cmd.h"
#include "engine/engine_state.h"
#include "engine/engine_system.h"

namespace trelvo {

struct SessionTiming {
  std::chrono::milliseconds turn_wait{1000};   // the longest wait for a command per turn
  std::chrono::milliseconds ping_timeout{900};
  std::chrono::milliseconds stability_pause{50};  // between the bring-up's stability pings
};

// True when the engine must end (Quit received or the command channel closed).
bool run_session(Receiver<Cmd>& commands, SharedEngineState& state, EngineSystem& sys, Cmd::Connect connect,
                 const SessionTiming& timing = {});

}  // namespace trelvo
