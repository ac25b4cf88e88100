#pragma once
// Helpers of the live discovery tests: sender processes and polling a discovery.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "platform/udp.h"

namespace trelvo::live {

struct Target {
  Ipv4 addr;
  std::uint16_t port;
  int every = 1;  // one datagram to this target every `every` ticks
};

struct Sender {
  std::vector<Target> targets;
  std::chrono::microseconds tick{12'000};
  int burst = 1;
  std::chrono::seconds limit{30};
  std::optional<uid_t> uid;             // runs as this user
  std::uint16_t local_port = 0;         // sends from 0.0.0.0 and this port (0: any)
  std::vector<std::uint16_t> v6_only;   // also holds an IPv6-only socket on [::] and each port
  bool connected = false;               // connected to the first target, bound to the address it picks
};

struct Spawned {
  pid_t pid = -1;
  std::uint16_t port = 0;  // it sends from; 0 when it could not set up its sockets
};

inline int v6_only_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return -1;
  return fd;
}

// A child process that sends `burst` 64-byte datagrams to each due target once per tick
// until it is killed or `limit` has passed. Returns once its sockets are set up. Fork it
// before any thread starts.
inline Spawned spawn_sender(const Sender& o) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    Spawned out{pid, 0};
    if (::read(ready[0], &out.port, sizeof out.port) != sizeof out.port) out.port = 0;
    ::close(ready[0]);
    return out;
  }
  ::close(ready[0]);
  if (o.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*o.uid) != 0 || ::setuid(*o.uid) != 0)) ::_exit(1);
  auto sock = UdpSocket::bind(SocketAddress::from_v4(Ipv4{}, o.local_port));
  if (!sock || (o.connected && !sock->connect(SocketAddress::from_v4(o.targets.at(0).addr, o.targets.at(0).port))))
    ::_exit(1);
  for (std::uint16_t port : o.v6_only)
    if (v6_only_socket(port) < 0) ::_exit(1);
  const auto bound = sock->local_address();
  if (!bound || ::write(ready[1], &bound->port, sizeof bound->port) != sizeof bound->port) ::_exit(1);
  ::close(ready[1]);
  const std::uint8_t payload[64] = {};
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  const long ticks = static_cast<long>(o.limit / o.tick);
  for (long i = 0; i < ticks; ++i) {
    for (const auto& t : o.targets)
      if (i % t.every == 0)
        for (int b = 0; b < o.burst; ++b) (void)sock->send_to(payload, SocketAddress::from_v4(t.addr, t.port));
    next.tv_nsec += static_cast<long>(o.tick.count()) * 1000;
    while (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  ::_exit(0);
}

inline pid_t spawn_sender(std::vector<Target> targets, std::chrono::microseconds tick, int burst,
                          std::chrono::seconds limit, std::optional<uid_t> uid = std::nullopt) {
  return spawn_sender(Sender{std::move(targets), tick, burst, limit, uid}).pid;
}

// A child in namespace `ns` that echoes every datagram to `port` of each address; returns
// once it listens (-1 when it could not). Fork it before any thread starts.
inline pid_t spawn_echo(const std::string& ns, const std::vector<Ipv4>& addresses, std::uint16_t port) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char c = 0;
    const bool up = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (up) return pid;
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  ::close(ready[0]);
  const int ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(1);
  std::vector<UdpSocket> sockets;
  std::vector<pollfd> polled;
  for (Ipv4 a : addresses) {
    auto s = UdpSocket::bind(SocketAddress::from_v4(a, port));
    if (!s) ::_exit(1);
    polled.push_back({s->fd(), POLLIN, 0});
    sockets.push_back(std::move(*s));
  }
  if (::write(ready[1], "1", 1) != 1) ::_exit(1);
  std::uint8_t buf[2048];
  for (;;) {
    if (::poll(polled.data(), polled.size(), -1) < 0) continue;
    for (const pollfd& p : polled) {
      if (!(p.revents & POLLIN)) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) (void)::sendto(p.fd, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

inline void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A session name of this test process alone, so parallel runs never meet.
inline std::string test_session(const std::string& what) {
  return "TrelvoDiscoveryTest-" + what + "-" + std::to_string(::getpid());
}

using Seconds = std::chrono::duration<double>;

// Polls the snapshot every 20 ms until `done` holds; the time it took, or none after `limit`.
inline std::optional<Seconds> wait_for(Discovery& d, Seconds limit, const std::function<bool(const DiscoverySnap&)>& done) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto elapsed = Seconds(std::chrono::steady_clock::now() - start);
    if (done(discovery_snapshot(d))) return elapsed;
    if (elapsed > limit) return std::nullopt;
    ::usleep(20'000);
  }
}

}  // namespace trelvo::live
