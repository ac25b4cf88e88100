#pragma once
// The window's two pipes to its network helper: AF_UNIX stream sockets in a root-owned
// folder, one accepted client each, one JSON document per line.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace trelvo {

// Where the helper's sockets live. Tests lay a private /run/trelvo over the real one.
inline constexpr const char* kPipeDir = "/run/trelvo";

// Owns one descriptor; closes it when destroyed.
class PipeFd {
 public:
  PipeFd() = default;
  explicit PipeFd(int fd) : fd_(fd) {}
  PipeFd(PipeFd&& o) noexcept : fd_(o.release()) {}
  PipeFd& operator=(PipeFd&& o) noexcept;
  PipeFd(const PipeFd&) = delete;
  PipeFd& operator=(const PipeFd&) = delete;
  ~PipeFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// "S-1-22-1-<uid>": the user's identity on the helper's command line.
std::string user_sid(uid_t uid);
std::optional<uid_t> uid_of_sid(std::string_view sid);
std::string current_user_sid();

struct PipeServeOptions {
  std::filesystem::path dir = kPipeDir;
  uid_t user = 0;                   // the only user allowed to connect
  std::optional<pid_t> same_as;     // the client must be this process (the other pipe's)
  // Called with the socket path once it exists and again (empty) once it is gone, so the
  // caller can remove it when the process is ended from another thread.
  void (*on_path)(const std::string& path, bool exists) = nullptr;
};

struct ServedPipe {
  PipeFd fd;
  pid_t client_pid = 0;
};

// Creates the socket `name` (the bind is the first-instance rule: an existing name fails),
// gives it to the user with mode 0600, accepts one client, checks it (the user, the same
// executable as ours, the same process as `same_as`) and removes the socket's name.
// Error texts: "CreateNamedPipe {name}: {error}", "ConnectNamedPipe: {error}",
// "client pid: {error}", "refused pipe client pid {pid} ({path}): not trelvo" and the
// user and process refusals.
Result<ServedPipe> serve_pipe(const std::string& name, bool inbound, const PipeServeOptions& options);

// The window's end: connects "{dir}/{name}-{suffix}", retrying every 100 ms until
// `timeout`. The socket must lie in a folder owned by root that no one else may write,
// and the process serving it must run as root, so a squatter never hears from us.
// Failure: "could not reach the network helper: {error}".
// `gone`, when given, ends the retries at once (the helper has ended).
Result<PipeFd> open_pipe_client(const std::string& name, const std::string& suffix,
                                std::chrono::milliseconds timeout, bool write,
                                const std::filesystem::path& dir = kPipeDir,
                                const std::function<bool()>& gone = {});

// Longest line either side accepts: a full status line is about 60 KB.
inline constexpr std::size_t kMaxPipeLine = 4 * 1024 * 1024;

// Reads LF-terminated lines through an 8192-byte buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Outcome { Line, End, Error };
  // The line without its framing is left trimmed of ASCII white space in `line`.
  // `timeout`: none waits for ever. Invalid UTF-8, an over-long line, a read error or the
  // time running out give Error with the reason in `error`.
  Outcome read_line(std::string& line, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  const std::string& error() const { return error_; }
  // As read_line, for a line the caller does not want: it is neither checked nor copied.
  Outcome skip_line() {
    skip_ = true;
    std::string none;
    Outcome o = read_line(none);
    skip_ = false;
    return o;
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  bool skip_ = false;  // buf_ holds no line feed before this: a long line is searched once
  std::string error_;
};

// One whole line in one write-all: `text` and a line feed. Never raises SIGPIPE.
Status write_pipe_line(int fd, std::string_view text);

// As much of `bytes` as the socket takes now without waiting; 0 when it takes nothing.
// Never raises SIGPIPE.
Result<std::size_t> write_pipe_some(int fd, std::string_view bytes);

// Length and bytes equal; the time taken does not depend on where they differ.
bool equal_constant_time(std::string_view a, std::string_view b);

// A process serving a pipe must outlive its peer: a write to a closed pipe, socket or
// standard stream then fails with EPIPE instead of ending the process before it cleans up.
void ignore_broken_pipe_signal();

}  // namespace trelvo
