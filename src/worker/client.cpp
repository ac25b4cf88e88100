/*
 * Starts the network helper with administrator rights, connects to it over two pipes and mirrors
 * the status it reports. A launch makes a fresh pipe name and token, hands the token to the child
 * on standard input, and sends the same token as the first line on the up pipe. After that,
 * commands go up under a writer lock, while a reader thread replaces the shared state and snapshot
 * with what comes down. Two process-wide atomics tie this to the window: a wake callback, and a
 * flag that makes the reader skip most lines.
 */
#include "worker/client.h"

#include "core/home.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <set>

#include "core/log.h"
#include "core/thread.h"
#include "core/text.h"
#include "platform/elevation.h"
#include "platform/spawn.h"
#include "worker/worker_process.h"

namespace trelvo {

namespace {

constexpr const char* kTarget = "Trelvo::worker";

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> b{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it, so only
  // positive counts advance and the rest is asked for again.
  while (got < N) {
    ssize_t n = ::getrandom(b.data() + got, N - got, 0);
    if (n > 0) got += std::size_t(n);
  }
  return b;
}

// Each kind of refused line is logged once per client; all are counted.
void note_bad_line(std::set<std::string>& seen, std::atomic<std::uint64_t>& count, const std::string& error) {
  ++count;
  std::string kind = printable_parse_error(error);
  // The size test comes first: after 32 kinds nothing more is stored or logged, so a helper
  // sending ever new errors cannot grow the set or flood the log.
  if (seen.size() < 32 && seen.insert(kind).second) log_warn(kTarget, "network helper: unreadable status line: {}", kind);
}

std::atomic<void (*)()> g_link_news{nullptr};
std::atomic<bool> g_link_quiet{false};

// What a window shows apart from the live figures, which it repaints on its own while shown.
bool news(const EngineState& a, const EngineState& b) {
  return a.status != b.status || a.message != b.message || (a.events.empty() ? std::string() : a.events.back()) != (b.events.empty() ? std::string() : b.events.back()) ||
         a.connects != b.connects || a.game != b.game || a.testing != b.testing;
}
bool news(const DiscoverySnap& a, const DiscoverySnap& b) {
  return a.running != b.running || a.error != b.error || a.phase != b.phase || a.match_servers != b.match_servers ||
         a.top_servers != b.top_servers;
}

// The shared pointers are held by value, so the copies outlive the client if need be. The
// descriptor is only borrowed: the client closes it after joining this thread.
void worker_reader_loop(std::shared_ptr<SharedEngineState> state, std::shared_ptr<SharedSnap> snap,
                        std::shared_ptr<std::atomic<bool>> connected, std::shared_ptr<std::atomic<std::uint64_t>> bad,
                        int down) {
  LineReader reader(down);
  std::string line;
  std::set<std::string> seen;
  auto last_taken = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Decided before the blocking read, so a line is judged by when the wait for it began. Quiet,
    // with a line every 0.5 s and last_taken at 10.0, the waits begun at 10.5, 11.0 and 11.5 skip
    // their lines and the one begun at 12.0 takes its line. When quiet ends, a skip already
    // waiting still drops its line.
    const bool take = !g_link_quiet.load() || now - last_taken >= std::chrono::seconds(2);
    if ((take ? reader.read_line(line) : reader.skip_line()) != LineReader::Outcome::Line) break;
    if (!take) continue;
    last_taken = now;
    auto msg = deserialize_from_worker(line);
    if (!msg) {
      note_bad_line(seen, *bad, msg.error().message);
      continue;
    }
    bool changed = false;
    {
      std::lock_guard lock(state->mu);
      // Compared before the move, which leaves msg->state without its contents. State and snapshot
      // have separate locks, so another thread may briefly see the new state beside the old
      // snapshot.
      changed = news(state->state, msg->state);
      state->state = std::move(msg->state);
    }
    {
      std::lock_guard lock(snap->mu);
      changed = news(snap->snap, msg->discovery) || changed;
      snap->snap = std::move(msg->discovery);
    }
    // Called with both locks released, so the callback may itself copy the state or snapshot
    // without a deadlock.
    if (changed) link_news();
  }
  // Cleared before the wake, so a window that looks at once already finds the helper gone.
  connected->store(false);
  log_info(kTarget, "network helper disconnected");
  link_news();
}

}  // namespace

// The client owns both ends before anything can fail, so each early return cleans up through the
// destructor. The Hello goes out before the client is handed to a caller, which makes it the first
// line on the up pipe.
Result<std::unique_ptr<WorkerClient>> WorkerClient::start(PipeFd up, PipeFd down, const std::string& token) {
  std::unique_ptr<WorkerClient> c(new WorkerClient());
  c->up_ = std::move(up);
  c->down_ = down.release();
  if (auto sent = send_to_worker(*c, ToWorker::Hello{token}); !sent) return fail(sent.error());
  try {
    c->reader_ = start_named_thread("worker-reader", worker_reader_loop, c->state, c->snap, c->connected, c->bad_lines, c->down_);
    pthread_setname_np(c->reader_.native_handle(), "worker-reader");
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return c;
}

// The order matters. shutdown makes a read blocked on the socket return, so the join can finish;
// closing comes last, because a descriptor number freed earlier could be reused while the reader
// still reads from it.
WorkerClient::~WorkerClient() {
  up_.reset();
  if (down_ >= 0) ::shutdown(down_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (down_ >= 0) ::close(down_);
}

// The lock covers the whole write, so lines from different threads do not mix. A failure only
// marks the client as disconnected; the reader thread and the pipes stay until the owner destroys
// the client.
Status send_to_worker(WorkerClient& c, const ToWorker& m) {
  const std::string line = to_worker_line(m);
  std::lock_guard lock(c.writer_mu_);
  auto r = write_pipe_line(c.up_.get(), line);
  if (r) return r;
  c.connected->store(false);
  return fail("network helper: " + r.error().message, r.error().code);
}

// Each end gets the full time-out, so 45 s can become nearly 90 s when both are slow to open.
Result<std::pair<PipeFd, PipeFd>> open_worker_pipes(const std::string& name, std::chrono::milliseconds timeout,
                                                    const std::function<bool()>& gone) {
  auto up = open_pipe_client(name, "up", timeout, true, kPipeDir, gone);
  if (!up) return fail(up.error());
  auto down = open_pipe_client(name, "down", timeout, false, kPipeDir, gone);
  if (!down) return fail(down.error());
  return std::pair<PipeFd, PipeFd>(std::move(*up), std::move(*down));
}

Result<std::unique_ptr<WorkerClient>> connect_worker(const std::string& name, const std::string& token,
                                                     std::chrono::milliseconds timeout, const PipeOpener& open) {
  // There is no child process to watch here, so only the time-out ends the wait.
  auto pipes = open(name, timeout, [] { return false; });
  if (!pipes) return fail(pipes.error());
  return WorkerClient::start(std::move(pipes->first), std::move(pipes->second), token);
}

std::string new_pipe_name() {
  auto b = random_bytes<6>();
  return "TrelvoHQ-" + std::to_string(::getpid()) + "-" + hex_lower(b);
}

std::string new_token() {
  auto b = random_bytes<32>();
  return hex_lower(b);
}

std::string helper_missing_text(const std::string& helper) {
  return "The network helper cannot start: " + helper + " is not installed.";
}

namespace {

// A missing exit code is treated as 127.
std::string refusal_text(const std::optional<int>& ended, const std::string& message) {
  return elevation_outcome(ended.value_or(127), message) == Elevation::NoAgent ? kNoAgentText : kElevationRefused;
}

bool refused(const std::optional<int>& ended) { return ended && (*ended == 126 || *ended == 127); }

}  // namespace

std::vector<std::string> worker_arguments(const std::string& pipe, const std::string& sid, bool through_helper) {
  std::vector<std::string> args{"--worker", "--pipe", pipe, "--sid", sid};
  // The elevation helper clears the environment: the helper is told which home folder
  // (log, route journal) the window uses; as root it accepts only one the user owns.
  if (through_helper) args.insert(args.end(), {"--home", home_dir().string()});
  return args;
}

LaunchResult launch_worker_once(const LaunchOptions& o) {
  const std::string token = new_token();
  const std::string name = new_pipe_name();
  const std::string sid = current_user_sid();
  std::filesystem::path exe = o.exe;
  if (exe.empty()) {
    auto own = own_executable();
    if (!own) return std::string(kElevationRefused);
    exe = *own;
  }
  std::string helper;
  // An empty helper string means a direct start from here on: no prompt flag and no "--home"
  // argument.
  if (::geteuid() != 0) {  // already root: started directly
    if (!elevation_helper_installed(o.helper)) return helper_missing_text(o.helper);
    helper = o.helper;
  }
  const std::vector<std::string> args = worker_arguments(name, sid, !helper.empty());
  // The token goes on standard input: a command line is readable by every local user.
  if (o.asking && !helper.empty()) o.asking->store(true);
  Prompt prompt = ask_elevated(helper, exe.string(), args, token + "\n", kTarget, Output::Log);
  // exchange clears the flag and tells whether it was set, so the window is woken only when a
  // prompt may have been showing.
  if (o.asking && o.asking->exchange(false)) link_news();
  if (!prompt.child) return std::string(kElevationRefused);
  // Never waited for on the way out: a root helper cannot be ended from here, and its
  // watchdog ends it anyway when no window connects.
  struct Release {
    Child& c;
    ~Release() { c.detach(); }
  } release{*prompt.child};
  std::optional<int>& ended = prompt.ended;
  if (prompt.outcome != Elevation::Started) return refusal_text(ended, prompt.message);
  // ended refers into prompt, so an exit code seen here also serves the error texts below. Once it
  // is set, the child is not waited for again.
  std::function<bool()> gone = [&] {
    return ended || bool(ended = prompt.child->wait_for(std::chrono::milliseconds(0)));
  };
  auto pipes = o.open_pipes(name, o.connect_timeout, gone);
  if (!pipes) {
    // Polls once more, since the child may have ended after the opener's last check. The most
    // telling reason wins: 126 or 127 gives the refusal text, 1 gives "exit code 1", and a child
    // still running leaves the pipe error.
    gone();
    if (refused(ended)) return refusal_text(ended, prompt.message);
    if (ended) return "could not reach the network helper: it ended with exit code " + std::to_string(*ended);
    return pipes.error().message;
  }
  // The pipes are the only tie from here on.
  auto client = WorkerClient::start(std::move(pipes->first), std::move(pipes->second), token);
  if (!client) return client.error().message;
  return std::move(*client);
}

void launch_worker(Sender<LaunchResult> result, LaunchOptions options) {
  (void)result.send(launch_worker_once(options));
  // Woken after the send, so the result is already in the channel when the window polls for it.
  link_news();
}

void set_link_news(void (*wake)()) { g_link_news.store(wake); }
void set_link_quiet(bool quiet) { g_link_quiet.store(quiet); }

void link_news() {
  // Loaded once into a local, so a reset to null between the test and the call does no harm. A
  // callback loaded just before the reset can still run after it, so it must stay callable.
  if (auto* wake = g_link_news.load()) wake();
}

}  // namespace trelvo
