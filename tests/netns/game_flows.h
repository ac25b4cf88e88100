// A process of tests/netns/game-flows.py that holds flows to the topology's servers, and
// the last report it gave of each flow.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns/process.h"

namespace trelvo::test {

struct FlowReport {
  long answered = 0, errors = 0, gap_ms = 0;
  std::string path = "-";    // where the server saw the last answered packet come from
  std::string paths = "-";   // every such address, in the order first seen
  std::string closed = "-";  // why a TCP session ended; "-" while it lives
  bool alive() const { return closed == "-"; }
};

inline FlowReport parse_flow_report(const std::string& line, std::string& name) {
  FlowReport r;
  std::istringstream words(line);
  std::string word;
  words >> word >> name;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "answered") r.answered = std::stol(value);
    else if (key == "errors") r.errors = std::stol(value);
    else if (key == "gap_ms") r.gap_ms = std::stol(value);
    else if (key == "path") r.path = value;
    else if (key == "paths") r.paths = value;
    else if (key == "closed") r.closed = value;
  }
  return r;
}

using FlowReports = std::map<std::string, FlowReport>;

class GameFlows {
  static std::string read_script(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 public:
  // `launcher` comes before the interpreter: a namespace to enter, an account to become.
  GameFlows(const std::string& script, const std::vector<std::string>& launcher) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // The script's text goes on the command line: another account may not be able to read
    // this checkout (a clone in a 0700 temporary folder).
    std::vector<std::string> argv = launcher;
    for (const char* a : {"/usr/bin/python3", "-I", "-u", "-c"}) argv.push_back(a);
    argv.push_back(read_script(script));
    argv.push_back("flows");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_reports(fd); });
  }
  GameFlows(const GameFlows&) = delete;
  GameFlows& operator=(const GameFlows&) = delete;

  ~GameFlows() {
    if (in_ >= 0) ::close(in_);  // end of input ends the process
    if (pid_ > 0 && wait_exit(pid_, std::chrono::seconds(10)) < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Opens a flow ("udp" or "tcp") named `name`; it shows in the next reports. A UDP flow
  // may be bound first to `local` ("PORT" or "ADDRESS:PORT").
  void open(const std::string& proto, const std::string& name, const std::string& host, int port,
            const std::string& local = "") {
    say(proto + " " + name + " " + host + " " + std::to_string(port) + (local.empty() ? "" : " " + local));
  }
  // Counts as answers what any sender sends to the UDP port; sends nothing.
  void listen(const std::string& name, int port) { say("listen " + name + " " + std::to_string(port)); }
  // The same on an IPv6-only socket, which holds no IPv4 port.
  void listen_v6_only(const std::string& name, int port) { say("listen6 " + name + " " + std::to_string(port)); }
  // Sends to `host`:`port` from an unconnected socket on `local_port` and counts what any
  // sender sends it; the path of each answer is its sender's "ADDRESS:PORT".
  void talk(const std::string& name, const std::string& host, int port, int local_port) {
    say("talk " + name + " " + host + " " + std::to_string(port) + " " + std::to_string(local_port));
  }
  void close(const std::string& name) { say("close " + name); }
  void pause(const std::string& name) { say("pause " + name); }
  void resume(const std::string& name) { say("resume " + name); }

  pid_t pid() const { return pid_; }  // the launcher execs the interpreter in its place

  FlowReports reports() const {
    std::lock_guard lock(mu_);
    return latest_;
  }

 private:
  void read_reports(int fd) {
    FILE* f = ::fdopen(fd, "r");
    if (!f) return;
    FlowReports building;
    char* line = nullptr;
    size_t size = 0;
    while (::getline(&line, &size, f) > 0) {
      std::string text(line);
      if (text.rfind("tick", 0) == 0) {
        std::lock_guard lock(mu_);
        latest_ = std::move(building);
        building.clear();
      } else if (text.rfind("flow ", 0) == 0) {
        std::string name;
        FlowReport r = parse_flow_report(text, name);
        building[name] = r;
      }
    }
    std::free(line);
    std::fclose(f);
  }

  void say(std::string line) {
    line += "\n";
    if (in_ >= 0) (void)!::write(in_, line.data(), line.size());
  }

  pid_t pid_ = -1;
  int in_ = -1;
  mutable std::mutex mu_;
  FlowReports latest_;
  std::thread reader_;
};

}  // namespace trelvo::test
