#pragma once
// Runs tests/account/fake_service.py on loopback and points the account client at it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "account/service.h"
#include "core/https.h"
#include "core/json.h"

namespace trelvo::testing {

class FakeService {
 public:
  FakeService() {
    char tmpl[] = "/tmp/trelvo-fake-service-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string script = std::string(TRELVO_SOURCE_DIR) + "/tests/account/fake_service.py";
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    pid_ = fork();
    if (pid_ == 0) {
      execlp(python, python, script.c_str(), dir_.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 400 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(dir_ / "port") >> port_;
  }
  ~FakeService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool ready() const { return port_ > 0; }
  std::string base(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // Points the client here with the given request time-out.
  void use(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    set_service_config(ServiceConfig{base(), "test-key", ca_file(), timeout});
  }

  Json post(const std::string& path, const Json& body) const {
    HttpRequest r;
    r.method = "POST";
    r.url = base() + path;
    r.ca_file = ca_file();
    r.timeout = std::chrono::milliseconds(5000);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    auto got = https_request(r);
    if (!got) return Json();
    auto parsed = json_parse(got->body);
    return parsed ? *parsed : Json();
  }
  void control(const Json& settings) const { post("/__control", settings); }
  void reset(Json settings = Json::object()) const {
    settings["reset"] = true;
    control(settings);
  }
  // A fresh token pair for a user, as a mailed link carries.
  Json issue(const std::string& email) const { return post("/__issue", Json{{"email", email}}); }

  // Every request since the last reset: {"method", "path", "headers", "body"}.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto j = json_parse(line)) out.push_back(*j);
    return out;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace trelvo::testing
