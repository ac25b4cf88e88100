// The network helper process: checks its arguments and its client, then runs the engine
// and the traffic discovery for the window and streams their state back.
#include "worker/worker_main.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/home.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/logger.h"
#include "discovery/discovery.h"
#include "engine/engine.h"
#include "platform/pipe.h"
#include "platform/sys.h"
#include "routes/recovery.h"
#include "routes/route_system.h"
#include "worker/messages.h"
#include "worker/worker_process.h"

namespace trelvo {

namespace {

constexpr const char* kTarget = "Trelvo::worker";
using namespace std::chrono_literals;

// Socket names that exist right now, for the watchdog to remove before it ends the process.
std::mutex g_paths_mu;
std::set<std::string> g_paths;

void note_path(const std::string& path, bool exists) {
  std::lock_guard lock(g_paths_mu);
  if (exists) g_paths.insert(path);
  else g_paths.erase(path);
}

void worker_watchdog(std::shared_ptr<std::atomic<bool>> client_connected, std::chrono::seconds patience) {
  std::this_thread::sleep_for(patience);
  if (client_connected->load()) return;
  {
    std::lock_guard lock(g_paths_mu);
    for (const auto& p : g_paths) ::unlink(p.c_str());
  }
  log_error(kTarget, "worker: no client connected; exiting");
  log_flush();
  ::_exit(4);
}

struct DiscoveryStatus {
  std::mutex mu;
  bool running = false;
  std::optional<std::string> error;
};

struct WriterShared {
  std::atomic<bool> stop{false};
  DiscoveryStatus discovery;
};

std::string status_line(WriterShared& shared, SharedEngineState& state, SharedFlowTable& flows, const Clock& clock) {
  bool running;
  std::optional<std::string> error;
  {
    std::lock_guard lock(shared.discovery.mu);
    running = shared.discovery.running;
    error = shared.discovery.error;
  }
  EngineState copy;
  DiscoverySnap snap;
  {
    std::lock_guard lock(state.mu);
    copy = state.state;
    snap = build_discovery_snap(flows, running, std::move(error), clock.now());
  }
  return from_worker_line(copy, snap) + "\n";
}

// A window that stops reading keeps its session: no line is built while the last one waits
// for room, so the newest state goes out once the window reads again.
void worker_status_writer(WriterShared& shared, std::shared_ptr<SharedEngineState> state,
                          std::shared_ptr<SharedFlowTable> flows, std::shared_ptr<const Clock> clock, PipeFd down) {
  std::string pending;  // what the pipe has not yet taken of the current line
  while (!shared.stop.load()) {
    if (pending.empty()) pending = status_line(shared, *state, *flows, *clock);
    auto sent = write_pipe_some(down.get(), pending);
    if (!sent) break;  // the window's end is closed
    pending.erase(0, *sent);
    // Some but not all taken: the window is reading, so the rest follows soon.
    std::this_thread::sleep_for(pending.empty() || *sent == 0 ? 250ms : 10ms);
  }
  shared.stop = true;
}

struct Session {
  EngineHandle& engine;
  Discovery& discovery;
  DiscoveryStatus& status;
  PidOwner owner;
};

void handle(const ToWorker& msg, Session& s, bool& quit) {
  if (auto* e = std::get_if<ToWorker::Engine>(&msg.value)) {
    (void)s.engine.cmd_tx.send(e->cmd);
    quit = std::holds_alternative<Cmd::Quit>(e->cmd.value);
  } else if (auto* p = std::get_if<ToWorker::SetPids>(&msg.value)) {
    auto pids = owned_pids(p->pids, s.owner);
    system_routes().set_game_processes(pids);
    set_watched_pids(s.discovery, std::move(pids));
  } else if (std::holds_alternative<ToWorker::StartDiscovery>(msg.value)) {
    start_discovery(s.discovery);
    std::lock_guard lock(s.status.mu);
    s.status.running = s.discovery.trace != nullptr;
    s.status.error = s.discovery.error;
  } else if (std::holds_alternative<ToWorker::StopDiscovery>(msg.value)) {
    stop_discovery(s.discovery);
    std::lock_guard lock(s.status.mu);
    s.status.running = false;
    s.status.error.reset();
  }
}

bool authenticate(LineReader& up, const std::string& token) {
  std::string line;
  if (up.read_line(line, kHelloPatience) != LineReader::Outcome::Line) return false;
  auto msg = deserialize_to_worker_line(line);
  if (!msg) return false;
  auto* hello = std::get_if<ToWorker::Hello>(&msg->value);
  return hello && equal_constant_time(hello->token, token);
}

int run_session(LineReader& up, PipeFd down, std::uint32_t client_uid) {
  EngineHandle engine = start_engine();
  Discovery discovery = new_discovery(kDiscoverySession);
  discovery.user = client_uid;  // its processes are checked to be the client's; so are their sockets
  WriterShared shared;
  // The trace shows a process's servers, ports and rates: only the client's own processes.
  Session session{engine, discovery, shared.discovery, PidOwner{client_uid, kTarget, "worker", "the window's user"}};
  std::thread writer = start_named_thread("status-writer", worker_status_writer, std::ref(shared), engine.state, discovery.flow_table, discovery.clock,
                     std::move(down));
  std::string line;
  for (;;) {
    line.clear();
    if (up.read_line(line) != LineReader::Outcome::Line) {
      log_warn(kTarget, "worker: window disconnected; removing routes");
      (void)engine.cmd_tx.send(Cmd::Quit{});
      break;
    }
    auto msg = deserialize_to_worker_line(line);
    if (!msg) {
      log_warn(kTarget, "worker: bad message: {}", printable_parse_error(msg.error().message));
      continue;
    }
    bool quit = false;
    handle(*msg, session, quit);
    if (quit) break;
  }
  EngineDone done;
  (void)engine.done_rx.recv_timeout(15s, done);
  stop_discovery(discovery);
  shared.stop = true;
  writer.join();
  log_info(kTarget, "worker: exiting");
  return 0;
}

}  // namespace

std::string printable_parse_error(std::string text) {
  // The JSON library quotes the text it was reading, which may be a token or a key.
  if (auto cut = text.find("; last read:"); cut != std::string::npos) text.erase(cut);
  return text;
}

Result<WorkerArgs> parse_worker_args(const std::vector<std::string>& args, std::string token) {
  auto value = [&](std::string_view flag) -> std::string {
    for (std::size_t i = 0; i < args.size(); ++i)
      if (args[i] == flag) return i + 1 < args.size() ? args[i + 1] : std::string();
    return {};
  };
  auto bad = [] { return fail("worker: bad arguments"); };
  for (const auto& a : args)
    if (a == "--token") return bad();  // a token on the command line is readable by every local user
  WorkerArgs out{value("--pipe"), std::move(token), value("--sid"), 0};
  if (out.pipe.empty()) return bad();
  if (out.token.size() < 32) return bad();
  if (out.sid.size() < 4 || out.sid.compare(0, 4, "S-1-") != 0) return bad();
  for (char c : out.sid)
    if (!((c >= '0' && c <= '9') || c == '-' || c == 'S')) return bad();
  for (char c : out.pipe)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return bad();
  auto uid = uid_of_sid(out.sid);
  if (!uid) return bad();
  // pkexec names the user who asked; a helper started for one user never serves another.
  if (auto asked = elevating_uid(); asked && *asked != *uid) return bad();
  out.uid = *uid;
  return out;
}

std::string read_token_from_stdin(std::chrono::milliseconds patience) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (text.size() < 1024 && text.find('\n') == std::string::npos) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{0, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  if (auto lf = text.find('\n'); lf != std::string::npos) text.erase(lf);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

int worker_main(const std::vector<std::string>& args) {
  install_logger();
  ignore_broken_pipe_signal();
  std::string token;
  auto has_pipe = [&] {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--pipe" && !args[i + 1].empty()) return true;
    return false;
  };
  if (has_pipe()) token = read_token_from_stdin(kTokenPatience);
  auto parsed = parse_worker_args(args, std::move(token));
  if (!parsed) {
    log_error(kTarget, "worker: bad arguments");
    return 2;
  }
  const WorkerArgs& a = *parsed;
  if (!is_elevated()) {
    log_error(kTarget, "worker: not elevated");
    return 3;
  }
  log_info(kTarget, "worker: starting (pipe {})", a.pipe);
  if (auto message = recover_leftover_routes()) log_warn(kTarget, "worker: {}", *message);

  auto client_connected = std::make_shared<std::atomic<bool>>(false);
  start_named_thread("watchdog", worker_watchdog, client_connected, kWatchdogPatience).detach();

  PipeServeOptions options;
  options.user = a.uid;
  options.on_path = note_path;
  auto up = serve_pipe(a.pipe + "-up", true, options);
  if (!up) {
    log_error(kTarget, "worker: {}", up.error().message);
    return 5;
  }
  options.same_as = up->client_pid;
  auto down = serve_pipe(a.pipe + "-down", false, options);
  if (!down) {
    log_error(kTarget, "worker: {}", down.error().message);
    return 5;
  }
  client_connected->store(true);

  LineReader reader(up->fd.get());
  if (!authenticate(reader, a.token)) {
    log_error(kTarget, "worker: authentication failed");
    return 6;
  }
  log_info(kTarget, "worker: client authenticated");
  // The uid pkexec named and the pipe's peer proved: only that user's own traffic takes
  // the game routes.
  system_routes().set_route_user(a.uid);
  return run_session(reader, std::move(down->fd), a.uid);
}

}  // namespace trelvo
