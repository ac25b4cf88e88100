/*
 * Starts the engine on a detached thread and feeds it commands one at a time. A connect session
 * reads from the same channel until it ends, so the outer loop sees commands only between
 * sessions.
 */
#include "engine/engine.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/thread.h"

namespace trelvo {
namespace {

constexpr std::string_view target = "Trelvo::engine";

}  // namespace

void run_engine_loop(Receiver<Cmd>& commands, SharedEngineState& state, EngineSystem& sys,
                     const SessionTiming& timing) {
  for (;;) {
    auto cmd = commands.recv();
    // An empty result means the channel is closed, which ends the engine like Quit.
    if (!cmd) return;
    if (auto* c = std::get_if<Cmd::Connect>(&cmd->value)) {
      // True means the session itself took a Quit or found the channel closed.
      if (run_session(commands, state, sys, std::move(*c), timing)) return;
    } else if (auto* t = std::get_if<Cmd::TestRoutes>(&cmd->value)) {
      run_route_test(state, sys, t->relays);
    } else if (std::holds_alternative<Cmd::Quit>(cmd->value)) {
      return;
    }
  }
}

EngineHandle start_engine(EngineOptions options) {
  auto [cmd_tx, cmd_rx] = make_channel<Cmd>();
  auto [done_tx, done_rx] = make_channel<EngineDone>();
  auto state = std::make_shared<SharedEngineState>();
  auto sys = options.system ? options.system : system_engine();
  try {
    // The shared pointers are captured by value, so the detached thread can outlive the handle.
    start_named_thread("engine", [rx = std::move(cmd_rx), done = done_tx, state, sys, timing = options.timing]() mutable {
      pthread_setname_np(pthread_self(), "engine");
      run_engine_loop(rx, *state, *sys, timing);
      done.send(EngineDone{});
    }).detach();
  } catch (const std::system_error& e) {
    log_error(target, "could not start the engine thread: {}", e.what());
    // No thread exists to report its end, so a waiter on done_rx is released here.
    done_tx.send(EngineDone{});
  }
  return EngineHandle{std::move(cmd_tx), std::move(state), std::move(done_rx)};
}

}  // namespace trelvo
