#pragma once
// Helpers of the live discovery tests: sender processes and polling a discovery.
#include <grp.h>
#include <signal.h>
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

// A child process that sends `burst` 64-byte datagrams to each due target once per tick
// until it is killed or `limit` has passed, as `uid` when given. Fork it before any thread starts.
inline pid_t spawn_sender(std::vector<Target> targets, std::chrono::microseconds tick, int burst,
                          std::chrono::seconds limit, std::optional<uid_t> uid = std::nullopt) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(1);
  auto sock = UdpSocket::open();
  if (!sock) ::_exit(1);
  const std::uint8_t payload[64] = {};
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  const long ticks = static_cast<long>(limit / tick);
  for (long i = 0; i < ticks; ++i) {
    for (const auto& t : targets)
      if (i % t.every == 0)
        for (int b = 0; b < burst; ++b) (void)sock->send_to(payload, SocketAddress::from_v4(t.addr, t.port));
    next.tv_nsec += static_cast<long>(tick.count()) * 1000;
    while (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  ::_exit(0);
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
