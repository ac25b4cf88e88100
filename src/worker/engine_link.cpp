/*
 * Decides for each command and query whether the in-process engine or the elevated helper handles
 * it. The local engine runs in both cases; an unelevated window adds a helper the first time
 * something needs administrator rights. Messages wait in a queue while the launch thread works,
 * and poll_worker_launch, which the window must keep calling, installs the client, flushes the
 * queue and later notices a lost helper. Ending takes two steps: shutdown_engine_link sends the
 * quit, then wait_engine_link_shutdown waits for it.
 */
#include "worker/engine_link.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/thread.h"
#include "platform/sys.h"
#include "routes/recovery.h"
#include "routes/route_journal.h"
#include "routes/route_system.h"

namespace trelvo {

namespace {

constexpr const char* kTarget = "Trelvo::worker";

bool is_connect_or_add(const ToWorker& m) {
  auto* e = std::get_if<ToWorker::Engine>(&m.value);
  return e && (std::holds_alternative<Cmd::Connect>(e->cmd.value) || std::holds_alternative<Cmd::AddRoutes>(e->cmd.value));
}

// The notice for a helper that went away. A helper that ended normally removed its routes
// and its journal; when the journal is still there, the recovery decides what to say
// (unelevated, it only tells whether routes are still installed).
std::string lost_worker_notice() {
  std::error_code ec;
  // With the error_code overload, a failed check returns false and counts as no journal.
  if (!std::filesystem::exists(route_journal_path(), ec)) return kWorkerStopped;
  auto message = recover_leftover_routes();
  // Matches on the wording: only a recovery text containing "Repair" reaches the user, so
  // rewording it there changes the notice here.
  if (message && message->find("Repair") != std::string::npos) return *message;
  return kWorkerStopped;
}

}  // namespace

std::unique_ptr<EngineLink> new_engine_link(bool auto_discovery, EngineLinkOptions options) {
  auto link = std::make_unique<EngineLink>();
  link->elevated = options.elevated.value_or(is_elevated());
  link->launch_options = std::move(options.launch);
  // The discovery object exists only in an elevated window, even when it is not started; later
  // functions test for it rather than for elevated.
  if (link->elevated) {
    link->discovery.emplace(new_discovery(kDiscoverySession));
    if (auto_discovery) start_discovery(*link->discovery);
  }
  link->engine = start_engine(std::move(options.engine));
  return link;
}

// While connected, a failed send is reported in last_error and the message is not queued.
// Otherwise it is queued first, and messages arriving during a launch share it: Connect then
// AddRoutes gives two entries and one prompt.
void send_or_queue(EngineLink& link, ToWorker msg) {
  if (link.worker_connected()) {
    if (auto sent = send_to_worker(*link.client, msg); !sent) link.last_error = sent.error().message;
    return;
  }
  link.queue.push_back(std::move(msg));
  start_worker_launch(link);
}

void send_engine_command(EngineLink& link, Cmd cmd) {
  const bool needs_admin =
      std::holds_alternative<Cmd::Connect>(cmd.value) || std::holds_alternative<Cmd::AddRoutes>(cmd.value);
  if (link.elevated) {
    (void)link.engine.cmd_tx.send(std::move(cmd));
  } else if (link.worker_connected()) {
    // The local engine runs beside the helper, so a Quit has to reach both.
    if (std::holds_alternative<Cmd::Quit>(cmd.value)) (void)link.engine.cmd_tx.send(Cmd::Quit{});
    send_or_queue(link, ToWorker::Engine{std::move(cmd)});
  } else if (needs_admin) {
    send_or_queue(link, ToWorker::Engine{std::move(cmd)});
  } else {
    // A Disconnect while the helper is still being started: the user turned the connection
    // off, so the queued Connect must not turn it on again once the helper arrives.
    if (std::holds_alternative<Cmd::Disconnect>(cmd.value))
      std::erase_if(link.queue, is_connect_or_add);
    (void)link.engine.cmd_tx.send(std::move(cmd));
  }
}

void start_worker_launch(EngineLink& link) {
  // A launch already under way is left alone, which keeps it to one at a time.
  if (link.elevated || link.worker_connected() || link.launch) return;
  auto [tx, rx] = make_channel<LaunchResult>();
  LaunchOptions options = link.launch_options;
  options.asking = link.asking;
  // The detached thread owns its sender and its copy of the options and never touches link, so
  // link may go away first. Copying also keeps launch_options for a later launch.
  start_named_thread("worker-launch", launch_worker, std::move(tx), std::move(options)).detach();
  link.launch.emplace(std::move(rx));
  link.last_error.reset();
}

void poll_worker_launch(EngineLink& link, bool auto_discovery) {
  if (link.launch) {
    if (auto result = link.launch->try_recv()) {
      // Cleared before the result is used, so that a new launch can start after this one, whether
      // it worked or not.
      link.launch.reset();
      if (auto* client = std::get_if<std::unique_ptr<WorkerClient>>(&*result)) {
        log_info(kTarget, "network helper connected");
        link.client = std::move(*client);
        if (auto_discovery) (void)send_to_worker(*link.client, ToWorker::StartDiscovery{});
        // Sent in the order they were queued. Failures are ignored here because a failed send
        // clears the connected flag, which the check at the end of this same call picks up.
        for (const auto& m : link.queue) (void)send_to_worker(*link.client, m);
        link.queue.clear();
      } else {
        const std::string& text = std::get<std::string>(*result);
        log_warn(kTarget, "{}", text);
        // Dropped, so that a Connect from a refused launch is not replayed by a later one.
        link.queue.clear();
        link.last_error = text;
      }
    }
  }
  // While quitting, the helper's end is expected, so the client stays and no notice is made.
  if (link.client && !link.client->is_connected() && !link.quitting) {
    link.client.reset();
    link.last_error = lost_worker_notice();
  }
}

EngineState current_engine_state(const EngineLink& link) {
  if (link.worker_connected()) {
    EngineState s = link.client->state->copy();
    // Results gathered by the local engine before the helper connected stay visible until the
    // helper has its own. The two locks are taken one after the other, never together.
    if (s.tests.empty()) {
      std::lock_guard lock(link.engine.state->mu);
      s.tests = link.engine.state->state.tests;
    }
    return s;
  }
  return link.engine.state->copy();
}

DiscoverySnap current_discovery_snap(EngineLink& link) {
  if (link.discovery) return discovery_snapshot(*link.discovery);
  if (link.worker_connected()) return link.client->snap->copy();
  DiscoverySnap s;
  s.error = kNeedsAdminDiscovery;
  return s;
}

// Without discovery or a connected helper the set is dropped, neither queued nor a cause for a
// launch, so it must be passed again once the helper is there.
void set_discovery_pids(EngineLink& link, std::set<std::uint32_t> pids) {
  if (link.discovery) {
    system_routes().set_game_processes(pids);
    set_watched_pids(*link.discovery, std::move(pids));
  } else if (link.worker_connected()) {
    (void)send_to_worker(*link.client, ToWorker::SetPids{std::vector<std::uint32_t>(pids.begin(), pids.end())});
  }
}

void shutdown_engine_link(EngineLink& link) {
  // Set first, so that a later poll does not report the helper's end as a loss.
  link.quitting = true;
  (void)link.engine.cmd_tx.send(Cmd::Quit{});
  if (link.client) (void)send_to_worker(*link.client, ToWorker::Engine{Cmd::Quit{}});
  if (link.discovery && link.discovery->trace) stop_discovery(*link.discovery);
}

// The engine and the helper each get the full time-out, so 2 s can become about 4 s.
void wait_engine_link_shutdown(EngineLink& link, std::chrono::milliseconds timeout) {
  if (!link.engine_done) {
    EngineDone done;
    // Any status but a time-out counts as done, a closed channel included. It is remembered, so a
    // second call does not wait for a message already taken.
    if (link.engine.done_rx.recv_timeout(timeout, done) != RecvStatus::Timeout) link.engine_done = true;
  }
  const auto start = std::chrono::steady_clock::now();
  // The connected flag falls when the reader thread sees the down pipe end, so this waits for the
  // helper to close its side.
  while (link.worker_connected() && std::chrono::steady_clock::now() - start < timeout)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace trelvo
