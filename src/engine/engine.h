#pragma once
// The engine thread: it takes commands from a channel, runs connect sessions and route
// tests, and publishes everything in the one shared EngineState.
#include <memory>
#include <vector>

#include "core/channel.h"
#include "core/settings.h"
#include "engine/cmd.h"
#include "engine/engine_state.h"
#include "engine/engine_system.h"
#include "engine/session.h"

namespace trelvo {

struct EngineDone {};

struct EngineHandle {
  Sender<Cmd> cmd_tx;                        // a send never blocks
  std::shared_ptr<SharedEngineState> state;  // lock, copy, unlock
  Receiver<EngineDone> done_rx;              // one value once the thread has ended
};

struct EngineOptions {
  std::shared_ptr<EngineSystem> system;  // none: the system's own
  SessionTiming timing;
};

// Starts the thread "engine". It is not joined; done_rx tells when it has ended.
EngineHandle start_engine(EngineOptions options = {});

// The command loop; returns when the engine must end.
void run_engine_loop(Receiver<Cmd>& commands, SharedEngineState& state, EngineSystem& sys,
                     const SessionTiming& timing = {});

// Handshake and ICMP figures for each relay, published as they come, and the best relay.
void run_route_test(SharedEngineState& state, EngineSystem& sys, const std::vector<RelayProfile>& relays);

}  // namespace trelvo
