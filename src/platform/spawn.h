#pragma once
// Child processes started from an argument vector (never a shell).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace trelvo {

// The running executable's absolute path (/proc/self/exe).
Result<std::filesystem::path> own_executable();

// Capture takes standard output and error together; CaptureStdout takes standard output and
// sends standard error to /dev/null.
enum class ChildOutput { Inherit, Discard, Capture, CaptureStdout };

struct SpawnOptions {
  std::string stdin_text;  // written to the child's standard input, which then ends;
                           // empty: standard input is /dev/null
  ChildOutput output = ChildOutput::Discard;
};

class Child {
 public:
  // argv[0] is a path, or a name looked up in PATH. Descriptors above 2 are not inherited.
  static Result<Child> start(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed and reaped, unless detached.
  ~Child();

  pid_t pid() const { return pid_; }
  // The exit code (128 + signal number when killed by a signal), none while running.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  int wait();
  void kill();
  // Leaves the child running; a background thread reaps it when it ends.
  void detach();
  // The captured output's read end (Capture or CaptureStdout), else -1.
  int output_fd() const { return out_fd_; }

 private:
  void reset();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int exit_code = -1;
  bool timed_out = false;  // the child was killed at the time-out
  std::string output;      // standard output and error, when captured
};

// Runs a child to its end, killing it at the time-out.
Result<RunResult> run_process(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout,
                              const SpawnOptions& opts = {});

}  // namespace trelvo
