#pragma once
// The window's one way to the network side: an in-process engine (and discovery, when the
// window is elevated), otherwise a launched network helper for what needs administrator
// rights. Used from the GUI thread only.
#include <chrono>
#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/channel.h"
#include "discovery/discovery.h"
#include "engine/engine.h"
#include "worker/client.h"

namespace trelvo {

inline constexpr const char* kWorkerStopped = "The network helper stopped. Its routes were removed.";
inline constexpr const char* kNeedsAdminDiscovery = "Traffic discovery needs administrator rights.";

struct EngineLink {
  EngineHandle engine;
  std::optional<Receiver<LaunchResult>> launch;
  std::vector<ToWorker> queue;
  std::optional<Discovery> discovery;
  std::optional<std::string> last_error;
  std::unique_ptr<WorkerClient> client;
  bool elevated = false;
  bool quitting = false;
  bool engine_done = false;
  LaunchOptions launch_options;
  std::shared_ptr<std::atomic<bool>> asking = std::make_shared<std::atomic<bool>>(false);

  bool worker_connected() const { return client && client->is_connected(); }
  // A launch is under way and the system's elevation helper has not answered it yet.
  bool prompt_open() const { return launch && asking->load(); }
};

struct EngineLinkOptions {
  std::optional<bool> elevated;  // none: asks the system
  LaunchOptions launch;
  EngineOptions engine;
};

std::unique_ptr<EngineLink> new_engine_link(bool auto_discovery, EngineLinkOptions options = {});
void send_engine_command(EngineLink& link, Cmd cmd);
void send_or_queue(EngineLink& link, ToWorker msg);
void start_worker_launch(EngineLink& link);
void poll_worker_launch(EngineLink& link, bool auto_discovery);
EngineState current_engine_state(const EngineLink& link);
DiscoverySnap current_discovery_snap(EngineLink& link);
void set_discovery_pids(EngineLink& link, std::set<std::uint32_t> pids);
void shutdown_engine_link(EngineLink& link);
void wait_engine_link_shutdown(EngineLink& link, std::chrono::milliseconds timeout);

}  // namespace trelvo
