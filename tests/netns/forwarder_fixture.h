// The relay's multipath forwarder on loopback, started by the test, which plays its clients
// and its WireGuard server. Its 30 s / 180 s rules run faster through DUSKWARP_MP_TIME_SCALE
// where a test waits for them; it binds free ports itself and logs them, so parallel tests
// never race.
#pragma once

#include "netns/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <sstream>
#include <set>

namespace trelvo::forwarder_test {

using namespace std::chrono_literals;

// One run's settings, which start() turns into environment variables and a spawn limit. The scale
// is passed every time, even at 1, while a zero answer_wait or max_sessions leaves its variable
// unset.
struct Options {
  double scale = 1;
  double answer_wait = 0;  // seconds; 0 keeps the forwarder's own 10 s
  int max_sessions = 0;    // 0 keeps the forwarder's own 2000
  rlim_t open_files = 0;
};

// The sender's port is in host byte order, so a test can hand it straight back to Udp::send as the
// reply's destination.
struct Datagram {
  std::string data;
  uint16_t from_port;
};

class Udp {
 public:
  // Port 0 lets the kernel pick a free port, which port() then reads back. A failed bind does not
  // throw; it shows only in bound().
  explicit Udp(uint16_t port = 0, uint32_t ip = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asks for 1 MiB so that bursts can queue while the test is busy elsewhere; the kernel may
    // grant less.
    int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in local = address(port, ip);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  bool bound() const { return bound_; }
  uint16_t port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }
  void send(uint16_t port, const std::string& data) const {
    sockaddr_in to = address(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Gives nullopt on a timeout or a socket error, but an empty datagram comes back as an empty
  // string. Anything beyond 4096 bytes is cut off.
  std::optional<Datagram> receive(std::chrono::milliseconds wait = 2000ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buffer[4096];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return std::nullopt;
    return Datagram{std::string(buffer, n), ntohs(from.sin_port)};
  }

 private:
  static sockaddr_in address(uint16_t port, uint32_t ip = INADDR_LOOPBACK) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return a;
  }
  int fd_ = -1;
  bool bound_ = false;
};


// Bytes 0 to 3 are n, lowest byte first, and bytes 4 to 7 repeat them XORed with 0x5a, so
// different n give different ids. For n = 21 the bytes are 15 00 00 00 4f 5a 5a 5a.
inline std::string session_id(int n) {
  std::string id(8, '\0');
  for (int i = 0; i < 8; ++i) id[i] = static_cast<char>(((n >> (8 * (i % 4))) & 0xff) ^ (i < 4 ? 0 : 0x5a));
  return id;
}

// Puts 12 bytes ahead of the payload, 4 of tag and 8 of id; an empty payload leaves just that
// header.
inline std::string framed(const std::string& id, const std::string& payload) { return "DWM1" + id + payload; }
// What WireGuard sends as transport data (type 4), the only reply besides a handshake response
// that answers a session.
inline std::string wg_data(const std::string& text) { return std::string("\x04\0\0\0", 4) + text; }

inline int open_fds(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  // The entries "." and ".." were counted too.
  return count - 2;
}

// A test calls start() once with its WireGuard port before using ports_: a second call would
// overwrite pid_ and keep the old ports.
class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char folder[] = "/tmp/forwarder-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    log_ = std::string(folder) + "/forwarder.log";
  }
  void TearDown() override {
    // pid_ stays -1 if start() was never reached, and kill(-1) would signal every process this
    // user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      test::wait_exit(pid_, 5s);
    }
    std::system(("rm -rf " + log_.substr(0, log_.rfind('/'))).c_str());
  }

  void start(uint16_t wg_port, const Options& o = {}) {
    std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv = {python, std::string(TRELVO_SOURCE_DIR) + "/assets/relay/multipath_forwarder.py",
                                     "0", "0", "0"};
    test::SpawnOptions options;
    // to_string keeps six decimals, so 0.05 becomes "0.050000" and a scale under 0.0000005 would
    // become zero.
    options.env = {"DUSKWARP_WG_PORT=" + std::to_string(wg_port), "DUSKWARP_MP_TIME_SCALE=" + std::to_string(o.scale)};
    if (o.answer_wait > 0) options.env.push_back("DUSKWARP_MP_ANSWER_WAIT=" + std::to_string(o.answer_wait));
    if (o.max_sessions > 0) options.env.push_back("DUSKWARP_MP_MAX_SESSIONS=" + std::to_string(o.max_sessions));
    options.output = log_;
    options.open_files = o.open_files;
    pid_ = test::spawn(argv, options);
    const std::string marker = "listening on UDP [";
    // The wait below looks for the closing bracket at a line's end, not for this marker, so that a
    // half-written port list is not parsed.
    ASSERT_TRUE(test::wait_until([&] { return test::read_text(log_).find("]\n") != std::string::npos; }, 10s))
        << test::read_text(log_);
    std::string text = test::read_text(log_);
    auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream list(text.substr(at + marker.size()));
    // ignore(1) drops the separator after each number and >> skips blanks, so "40001, 40002,
    // 40003]" yields three ports.
    for (unsigned port; ports_.size() < 3 && list >> port; list.ignore(1)) ports_.push_back(static_cast<uint16_t>(port));
    ASSERT_EQ(ports_.size(), 3u) << text;
  }
  // Opens session `n` and answers it; its path's port as WireGuard sees it, 0 on failure.
  uint16_t open_answered(Udp& client, Udp& wireguard, int n) {
    client.send(ports_[n % 3], framed(session_id(n), "hello"));
    // Takes whichever datagram is next, so `wireguard` must have none left over from earlier
    // traffic.
    auto inner = wireguard.receive();
    if (!inner) return 0;
    wireguard.send(inner->from_port, wg_data("welcome"));
    return client.receive() ? inner->from_port : 0;
  }
  // Checks once without waiting, reading -1 as still running.
  bool alive() const { return test::wait_exit(pid_, 0ms) == -1; }

  std::string log_;
  std::vector<uint16_t> ports_;
  pid_t pid_ = -1;
};

}  // namespace trelvo::forwarder_test
