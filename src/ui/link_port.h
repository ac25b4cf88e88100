#pragma once
// What the window needs of the engine link, so that its logic can run against a fake in tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "discovery/snap.h"
#include "engine/cmd.h"
#include "engine/engine_state.h"

namespace trelvo {

struct EngineLink;

class LinkPort {
 public:
  virtual ~LinkPort() = default;
  virtual void poll_launch(bool auto_discovery) = 0;
  virtual EngineState engine_state() = 0;
  virtual DiscoverySnap discovery() = 0;
  // The launch or helper error waiting to be shown; the link no longer holds it.
  virtual std::optional<std::string> take_error() = 0;
  virtual void send(Cmd cmd) = 0;
  virtual void start_worker_launch() = 0;
  virtual void shutdown() = 0;
  // The engine thread has ended and no helper is connected any more (never waits).
  virtual bool finished() = 0;
  // As finished, after waiting up to `timeout` for the engine and then for the helper.
  virtual bool wait_finished(std::chrono::milliseconds timeout) = 0;
  virtual bool elevated() const = 0;
  virtual bool worker_connected() const = 0;
  virtual bool launch_pending() const = 0;
  // The system's elevation helper was started for the network helper and has not answered.
  virtual bool prompt_open() const = 0;
  virtual void set_pids(std::set<std::uint32_t> pids) = 0;
};

std::unique_ptr<LinkPort> wrap_engine_link(std::unique_ptr<EngineLink> link);

}  // namespace trelvo
