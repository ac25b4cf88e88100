#pragma once
// Starts tests/support/https_server.py on loopback for one test and stops it after.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelvo::testing {

class HttpsServer {
 public:
  // routes: path -> {"status", "body", "headers", "delay"}; "PORT" in a header value is
  // replaced by the server's port.
  explicit HttpsServer(const nlohmann::json& routes) {
    char tmpl[] = "/tmp/trelvo-https-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ / "routes.json") << routes.dump();
    std::string script = std::string(TRELVO_SOURCE_DIR) + "/tests/support/https_server.py";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", script.c_str(), dir_.c_str(), (dir_ / "routes.json").c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 800 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(dir_ / "port") >> port_;
  }
  ~HttpsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // Every request received so far: {"method", "path", "headers", "body"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace trelvo::testing
