#pragma once
// Runs a python3 test server on loopback for one test: the script gets a private folder,
// writes the port it listens on to <folder>/port when ready, and logs each request it
// gets to <folder>/requests.jsonl. The server is stopped and the folder removed after.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelvo::testing {

class ScriptServer {
 public:
  // `prepare` fills the folder before the script starts; `args` follow the folder, with
  // "{dir}" standing for it.
  ScriptServer(const std::string& script, std::vector<std::string> args = {},
               const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    char tmpl[] = "/tmp/trelvo-server-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (prepare) prepare(dir_);
    std::vector<std::string> argv = {"python3", (std::filesystem::path(TRELVO_SOURCE_DIR) / script).string(), dir_.string()};
    for (auto a : args) {
      if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir_.string());
      argv.push_back(a);
    }
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execvp(raw[0], raw.data());
      _exit(127);
    }
    // Key generation and interpreter start-up can take seconds on a loaded machine.
    for (int i = 0; i < 800 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(dir_ / "port") >> port_;
  }
  ~ScriptServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string base(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // Every request logged so far: {"method", "path", "headers", "body"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace trelvo::testing
