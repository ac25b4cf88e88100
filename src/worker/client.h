#pragma once
// The window's side of a network helper: starting it elevated, its two pipes, and the
// copies of its engine state and discovery snapshot kept by the "worker-reader" thread.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "core/channel.h"
#include "core/result.h"
#include "platform/elevation.h"
#include "platform/pipe.h"
#include "worker/messages.h"

namespace trelvo {

struct SharedSnap {
  mutable std::mutex mu;
  DiscoverySnap snap;
  DiscoverySnap copy() const {
    std::lock_guard lock(mu);
    return snap;
  }
};

class WorkerClient {
 public:
  // Sends the Hello with the token and starts the reader on the down pipe.
  static Result<std::unique_ptr<WorkerClient>> start(PipeFd up, PipeFd down, const std::string& token);
  ~WorkerClient();  // closes the up pipe (the helper then cleans up and ends), stops the reader
  WorkerClient(const WorkerClient&) = delete;
  WorkerClient& operator=(const WorkerClient&) = delete;

  std::shared_ptr<SharedEngineState> state = std::make_shared<SharedEngineState>();  // starts "Ready"
  std::shared_ptr<SharedSnap> snap = std::make_shared<SharedSnap>();
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<std::uint64_t>> bad_lines = std::make_shared<std::atomic<std::uint64_t>>(0);

  bool is_connected() const { return connected->load(); }

 private:
  WorkerClient() = default;
  friend Status send_to_worker(WorkerClient& c, const ToWorker& m);
  std::mutex writer_mu_;
  PipeFd up_;
  int down_ = -1;
  std::thread reader_;
};

// Called (from the helper's reader or launch thread) when the network side has news a window
// shows: a launch ended, the helper went, or a status line changed the state's status,
// message or event count, or the discovery snapshot's phase or servers. The window wakes its
// frame loop with it; unset, nothing is called.
void set_link_news(void (*wake)());
void link_news();
// While the window shows nothing (hidden in the tray) the reader takes one status line in
// two seconds and passes over the rest: each line is the whole state, so only its age grows.
void set_link_quiet(bool quiet);

// One line on the up pipe under the writer lock; a failure clears `connected`:
// "network helper: {error}".
Status send_to_worker(WorkerClient& c, const ToWorker& m);

// Opens both ends of a helper's pipes; `gone` tells that waiting is pointless (the helper
// ended). The system's opener retries each end every 100 ms up to the time-out.
using PipeOpener = std::function<Result<std::pair<PipeFd, PipeFd>>(
    const std::string& name, std::chrono::milliseconds timeout, const std::function<bool()>& gone)>;
Result<std::pair<PipeFd, PipeFd>> open_worker_pipes(const std::string& name, std::chrono::milliseconds timeout,
                                                    const std::function<bool()>& gone);

Result<std::unique_ptr<WorkerClient>> connect_worker(const std::string& name, const std::string& token,
                                                     std::chrono::milliseconds timeout,
                                                     const PipeOpener& open = open_worker_pipes);

struct LaunchOptions {
  // The program that asks for administrator rights; a setting, so tests can stand one in.
  std::string helper = elevation_helper();
  std::filesystem::path exe;  // empty: this executable
  PipeOpener open_pipes = open_worker_pipes;
  std::chrono::milliseconds connect_timeout{45'000};
  // True while the elevation helper runs and has not yet been answered: its prompt may be up.
  std::shared_ptr<std::atomic<bool>> asking;
};

using LaunchResult = std::variant<std::unique_ptr<WorkerClient>, std::string>;

inline constexpr const char* kElevationRefused =
    "The system did not start the network helper (administrator permission was refused).";

// "The network helper cannot start: {path} is not installed."
std::string helper_missing_text(const std::string& helper);

// The helper's arguments after its path: "--worker", "--pipe", "--sid", and for a helper the
// elevation helper starts (which clears the environment), "--home" with the window's folder.
std::vector<std::string> worker_arguments(const std::string& pipe, const std::string& sid, bool through_helper);

// One launch: a fresh pipe name and token, the elevated start with the token on the
// helper's standard input, then connect_worker. Gives the client or the error text.
LaunchResult launch_worker_once(const LaunchOptions& options);
// The launcher thread's body: one launch, its result into the one-slot channel.
void launch_worker(Sender<LaunchResult> result, LaunchOptions options);

// "TrelvoHQ-{pid}-{12 hex}" and 64 hex characters, from the system's random source.
std::string new_pipe_name();
std::string new_token();

}  // namespace trelvo
