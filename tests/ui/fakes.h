#pragma once
// Stand-ins for the engine link and the toolkit's window, so the App's logic runs without either.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "ui/link_port.h"
#include "ui/window_control.h"

namespace trelvo {

class FakeLink : public LinkPort {
 public:
  EngineState state;
  DiscoverySnap snap;
  std::vector<Cmd> sent;
  std::optional<std::string> error;
  bool done = false, shut = false, launching = false, launch_started = false;
  bool is_elevated = false, connected = false, asking = false;
  std::optional<std::chrono::milliseconds> waited;  // the exit's wait for the engine

  void poll_launch(bool) override {}
  EngineState engine_state() override { return state; }
  DiscoverySnap discovery() override { return snap; }
  std::optional<std::string> take_error() override { return std::exchange(error, std::nullopt); }
  void send(Cmd cmd) override { sent.push_back(std::move(cmd)); }
  void start_worker_launch() override { launch_started = true; }
  void shutdown() override { shut = true; }
  bool finished() override { return done; }
  bool wait_finished(std::chrono::milliseconds timeout) override {
    waited = timeout;
    return done;
  }
  bool elevated() const override { return is_elevated; }
  bool worker_connected() const override { return connected; }
  bool launch_pending() const override { return launching; }
  bool prompt_open() const override { return asking; }
  void set_pids(std::set<std::uint32_t>) override {}
};

class FakeWindow : public WindowControl {
 public:
  bool close_req = false, closed = false, visible = true, focused = false, minimised = false;
  double repaint = 1e9;  // the earliest repaint asked for
  double logic = 1e9;    // the earliest logic step asked for

  void start_drag() override {}
  void begin_resize(ResizeDirection) override {}
  void set_minimised(bool on) override { minimised = on; }
  void set_maximised(bool) override {}
  bool maximised() const override { return false; }
  bool double_clicked() const override { return false; }
  void close() override { closed = true; }
  bool close_requested() const override { return close_req; }
  void cancel_close() override { close_req = false; }
  void set_visible(bool on) override { visible = on, focused = focused && on; }
  void focus() override { focused = true; }
  void request_repaint(double s) override { repaint = std::min(repaint, s); }
  void request_logic(double s) override { logic = std::min(logic, s); }
};

struct RemovedAtExit {
  std::vector<std::filesystem::path> dirs;
  ~RemovedAtExit() {
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};

// Points the process's home and data folders at a temporary folder of its own, so no test
// reads or writes the real ones; returns that folder, removed when the process ends.
inline std::filesystem::path use_private_home(const std::string& name) {
  static RemovedAtExit removed;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  removed.dirs.push_back(dir);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  ::setenv("TRELVOHQ_HOME", dir.c_str(), 1);
  return dir;
}

}  // namespace trelvo
