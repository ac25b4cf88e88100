// A game's socket connected before Turn ON, against a second local user of the same PC:
// the kernel's address translation keeps the game's flow its own, carries replies larger
// than the tunnel's MTU, and lets the socket go back to the normal path at Turn OFF.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/netns_support.h"
#include "netns/tracking.h"
#include "platform/nat.h"
#include "platform/sys.h"
#include "platform/tun.h"
#include "routes/route_system.h"

namespace trelvo {
namespace {

using namespace testing;

constexpr uid_t kOtherUser = 65534;
constexpr Ipv4 kTunnel = Ipv4::of(10, 66, 0, 2);
constexpr Ipv4 kSecondLocal = Ipv4::of(10, 77, 0, 77);
const SocketAddress kServer = SocketAddress::from_v4(Ipv4::of(203, 0, 113, 9), 7);

std::vector<std::uint8_t> bytes(const std::string& text, std::size_t size = 0) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  if (size > out.size()) out.resize(size, 'x');
  return out;
}

bool starts_with(std::span<const std::uint8_t> data, std::size_t n, const std::string& prefix) {
  return n >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// The game's socket, connected to the server and answered directly.
UdpSocket game_socket() {
  auto s = UdpSocket::open();
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(s->connect(kServer).ok());
  std::vector<std::uint8_t> in(64);
  bool answered = false;
  for (int i = 0; i < 5 && !answered; ++i) {
    (void)s->send(bytes("game-hello"));
    auto n = s->recv(in, 1s);
    answered = n && starts_with(in, *n, "game-hello");
  }
  EXPECT_TRUE(answered) << "the server answers directly";
  return std::move(*s);
}

// The flows translated to the tunnel's address, each printed.
int translated_flows() {
  auto flows = tracked_flows();
  EXPECT_TRUE(flows.ok()) << flows.error().message;
  if (!flows) return -1;
  int n = 0;
  for (const auto& f : *flows) {
    if (!f.source_translated || f.reply_destination != kTunnel) continue;
    ++n;
    std::cerr << "translated flow: protocol " << int(f.protocol) << " " << f.source.text() << ":" << f.source_port
              << " -> " << f.destination.text() << ":" << f.destination_port << ", replies to "
              << f.reply_destination.text() << ":" << f.reply_port << "\n";
  }
  return n;
}

EngineHandle turn_on(const Topo& topo) {
  auto h = start_engine();
  h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", false)}));
  const auto s = wait_state(h, is_active, 30s);
  EXPECT_EQ(s.status, EngineStatus::active()) << s.message;
  return h;
}

void turn_off(EngineHandle& h) {
  h.cmd_tx.send(Cmd::Disconnect{});
  EXPECT_EQ(wait_state(h, [](const EngineState& s) { return s.status == EngineStatus::off(); }, 30s).status,
            EngineStatus::off());
}

// What the other user's two sockets received.
struct OtherUser {
  int game_datagrams = 0;  // the server's replies to the game, on either socket
  int own_replies = 0;
};

// Runs as `nobody` in a forked child: sockets on the second local address and on the
// tunnel's, both with the game's port, send their own datagrams to the server and read all
// they get until `stop_fd` reads end of file.
[[noreturn]] void be_the_other_user(std::uint16_t port, int ready_fd, int stop_fd, int result_fd) {
  OtherUser got{-1, -1};
  if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) _exit(2);
  auto second = UdpSocket::bind(SocketAddress::from_v4(kSecondLocal, port));
  auto tunnel = UdpSocket::bind(SocketAddress::from_v4(kTunnel, port));
  if (second && tunnel) {
    got = {};
    (void)::write(ready_fd, "r", 1);
    const int fds[] = {second->fd(), tunnel->fd(), stop_fd};
    std::vector<std::uint8_t> in(4096);
    for (int i = 0;; ++i) {
      (void)second->send_to(bytes("other-" + std::to_string(i)), kServer);
      (void)tunnel->send_to(bytes("other-" + std::to_string(i)), kServer);
      const auto ready = poll_readable(fds, 10);
      if (std::find(ready.begin(), ready.end(), 2u) != ready.end()) break;
      for (auto k : ready) {
        const UdpSocket& s = k == 0 ? *second : *tunnel;
        while (auto n = s.recv(in, 0ms)) {
          if (starts_with(in, *n, "game")) ++got.game_datagrams;
          if (starts_with(in, *n, "other")) ++got.own_replies;
        }
      }
    }
  }
  (void)::write(result_fd, &got, sizeof got);
  _exit(0);
}

class TranslationNetns : public ::testing::TestWithParam<Tracking> {};

INSTANTIATE_TEST_SUITE_P(Tracking, TranslationNetns,
                         ::testing::Values(Tracking::kOffBeforeTurnOn, Tracking::kOnBeforeTurnOn), tracking_name);

TEST_P(TranslationNetns, AnotherLocalUserGetsNothingOfTheGamesFlow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  test_home();
  const HostFirewall firewall(topo, GetParam());
  system_routes().set_game_processes({static_cast<std::uint32_t>(::getpid())});
  const std::string second = kSecondLocal.text() + "/32 dev " + topo.pc_if;
  ASSERT_EQ(ns_run(topo.pc, "ip addr add " + second), 0);
  UdpSocket game = game_socket();
  const std::uint16_t port = game.local_address()->port;
  expect_tracked_as_the_firewall_says(firewall, port);
  auto h = turn_on(topo);

  int ready[2], stop[2], result[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC) | ::pipe2(stop, O_CLOEXEC) | ::pipe2(result, O_CLOEXEC), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    for (int fd : {ready[0], stop[1], result[0]}) ::close(fd);
    be_the_other_user(port, ready[1], stop[0], result[1]);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  ::close(result[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user could not bind the game's port";

  // The other user's sockets send first, so each would be the first to claim the tuple.
  int answered = 0, foreign = 0;
  std::vector<std::uint8_t> in(4096);
  for (int i = 0; i < 100; ++i) {
    const std::string mine = "game-" + std::to_string(i);
    // An ICMP error the socket holds from the moment its flow moved fails one send, as a
    // game's would: that datagram counts as lost.
    if (auto sent = game.send(bytes(mine)); !sent) {
      std::cerr << "send " << i << ": " << sent.error().message << "\n";
      continue;
    }
    for (;;) {
      auto n = game.recv(in, 1s);
      if (!n) break;
      if (starts_with(in, *n, "other")) ++foreign;
      if (starts_with(in, *n, mine)) {
        ++answered;
        break;
      }
    }
  }
  ::close(stop[1]);
  OtherUser got{-1, -1};
  EXPECT_EQ(::read(result[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  int status = 0;
  ::waitpid(other, &status, 0);

  EXPECT_EQ(foreign, 0) << "the other user's datagrams reached the game's flow";
  EXPECT_EQ(got.game_datagrams, 0) << "the other user received the server's replies to the game";
  EXPECT_GE(answered, 95) << "the game's own replies";
  EXPECT_GT(got.own_replies, 0) << "the other user's own flows are answered apart from the game's";
  EXPECT_GE(translated_flows(), 1);
  EXPECT_GT(wait_state(h, [](const EngineState& s) { return s.game_rx_total > 0; }, 5s).game_rx_total, 0u)
      << "through the tunnel";
  turn_off(h);
  quit_engine(h);
  ns_run(topo.pc, "ip addr del " + second);
}

// The translated flows of one local port.
int translated_from(std::uint16_t port) {
  auto flows = tracked_flows();
  if (!flows) return -1;
  return static_cast<int>(std::count_if(flows->begin(), flows->end(), [&](const TrackedFlow& f) {
    return f.source_translated && f.reply_destination == kTunnel && f.source_port == port;
  }));
}

TEST_P(TranslationNetns, LargeRepliesReachAPreOpenedSocketAndTurnOffRestoresTheNormalPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  test_home();
  const HostFirewall firewall(topo, GetParam());
  system_routes().set_game_processes({static_cast<std::uint32_t>(::getpid())});
  UdpSocket game = game_socket();
  expect_tracked_as_the_firewall_says(firewall, game.local_address()->port);
  auto h = turn_on(topo);
  EXPECT_TRUE(nat_table_exists(own_nat_table));

  auto exchange = [&](const std::string& tag, std::size_t size) {
    int answered = 0;
    std::vector<std::uint8_t> in(8192);
    for (int i = 0; i < 20; ++i) {
      const std::string mine = tag + std::to_string(i) + "-";
      (void)game.send(bytes(mine, size));
      for (;;) {
        auto n = game.recv(in, 1s);
        if (!n) break;
        if (*n == size && starts_with(in, *n, mine)) {
          ++answered;
          break;
        }
      }
    }
    return answered;
  };
  const auto rx = h.state->copy().game_rx_total;
  EXPECT_GE(exchange("large-", 3000), 19) << "replies of 3,000 bytes, in fragments";
  EXPECT_EQ(translated_from(game.local_address()->port), 1);
  const auto counted = wait_state(h, [&](const EngineState& s) { return s.game_rx_total >= rx + 38; }, 5s);
  EXPECT_GE(counted.game_rx_total, rx + 38) << "the replies came through the tunnel";

  turn_off(h);
  EXPECT_FALSE(nat_table_exists(own_nat_table));
  EXPECT_EQ(translated_from(game.local_address()->port), 0) << "the game's flow is forgotten with the routes";
  EXPECT_EQ(best_route_luid(Ipv4::of(203, 0, 113, 9)), find_interface(topo.pc_if));
  EXPECT_GE(exchange("after-", 200), 19) << "the same socket on the normal path";
  quit_engine(h);
}

// A game server on 203.0.113.9 that answers each datagram once per delay, each that long
// after it came: replies are on their way when the routes go in and when they go out.
class EchoServer {
 public:
  EchoServer(const Topo& topo, std::uint16_t port, const std::string& delays)
      : topo_(topo), port_(port), pid_file_(topo.state_dir + "/echo-" + std::to_string(port) + ".pid") {
    const std::string script =
        "import heapq, itertools, select, socket, time\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('203.0.113.9', " + std::to_string(port) + "))\n"
        "delays, due, seq = [" + delays + "], [], itertools.count()\n"
        "while True:\n"
        "    wait = max(0.0, due[0][0] - time.monotonic()) if due else None\n"
        "    if select.select([s], [], [], wait)[0]:\n"
        "        data, peer = s.recvfrom(65535)\n"
        "        for d in delays: heapq.heappush(due, (time.monotonic() + d, next(seq), data, peer))\n"
        "    while due and due[0][0] <= time.monotonic():\n"
        "        _, _, data, peer = heapq.heappop(due)\n"
        "        try: s.sendto(data, peer)\n"
        "        except OSError: pass\n";
    ns_run(topo.isp, "/usr/bin/python3 -c " + topo_detail::shell_quote(script) + " >/dev/null 2>&1 & echo $! > " +
                         pid_file_);
  }
  ~EchoServer() { ns_run(topo_.isp, "kill $(cat " + pid_file_ + ")"); }
  std::uint16_t port() const { return port_; }

 private:
  const Topo& topo_;
  std::uint16_t port_;
  std::string pid_file_;
};

// Far away: each datagram answered 250 ms after it came.
EchoServer slow_echo(const Topo& topo) { return EchoServer(topo, 9, "0.25"); }
// In a match: the server sends three times as often as the game, so after tracking starts the
// next datagram of a flow is most likely the server's.
EchoServer chatty_server(const Topo& topo) { return EchoServer(topo, 10, "0.0, 0.006, 0.013"); }

// Two sockets of a game in a match, connected before Turn ON: a small datagram every
// 20 ms on one, a 3,000-byte one every 100 ms on the other, each answered in kind.
class GameInAMatch {
 public:
  explicit GameInAMatch(std::uint16_t server_port)
      : small_(connected(server_port)), large_(connected(server_port)), thread_([this] { play(); }) {}
  ~GameInAMatch() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t small_port() const { return small_.local_address()->port; }
  std::uint16_t large_port() const { return large_.local_address()->port; }

  struct Window {
    std::uint32_t small_from = 0, large_from = 0;
  };
  Window from_now() const { return {small_sent_.load(), large_sent_.load()}; }
  // The first answer to each socket, once the server is up.
  bool answered_at_all() {
    for (int i = 0; i < 1500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (!small_got_.empty() && !large_got_.empty()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The replies to each of the window's first `small` and `large` datagrams, once `enough`
  // of them came, or once five seconds more of the game have gone by without them.
  std::pair<int, int> answered(Window w, std::uint32_t small, std::uint32_t large, std::pair<int, int> enough) {
    auto count = [&] {
      std::lock_guard lock(mu_);
      auto in = [](const std::set<std::uint32_t>& got, std::uint32_t from, std::uint32_t n) {
        return static_cast<int>(std::distance(got.lower_bound(from), got.lower_bound(from + n)));
      };
      return std::pair{in(small_got_, w.small_from, small), in(large_got_, w.large_from, large)};
    };
    for (;;) {
      const auto got = count();
      if (got.first >= enough.first && got.second >= enough.second) return got;
      if (small_sent_ >= w.small_from + small + 250) return got;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  static UdpSocket connected(std::uint16_t server_port) {
    auto s = UdpSocket::open();
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(s->connect(SocketAddress::from_v4(Ipv4::of(203, 0, 113, 9), server_port)).ok());
    return std::move(*s);
  }

  static std::vector<std::uint8_t> numbered(std::uint32_t n, std::size_t size) {
    std::vector<std::uint8_t> out(size, 'x');
    std::memcpy(out.data(), &n, sizeof n);
    return out;
  }

  void receive(const UdpSocket& s, std::size_t size, std::set<std::uint32_t>& got) {
    std::vector<std::uint8_t> in(8192);
    while (auto n = s.recv(in, 0ms)) {
      if (*n != size) continue;
      std::uint32_t seq;
      std::memcpy(&seq, in.data(), sizeof seq);
      std::lock_guard lock(mu_);
      got.insert(seq);
    }
  }

  void play() {
    const int fds[] = {small_.fd(), large_.fd()};
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t tick = 0; !stop_; ++tick) {
      (void)small_.send(numbered(small_sent_, 20));
      ++small_sent_;
      if (tick % 5 == 0) {
        (void)large_.send(numbered(large_sent_, 3000));
        ++large_sent_;
      }
      next += 20ms;
      for (auto now = std::chrono::steady_clock::now(); now < next; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        for (auto k : poll_readable(fds, static_cast<int>(std::max<long>(left, 1))))
          receive(k == 0 ? small_ : large_, k == 0 ? 20 : 3000, k == 0 ? small_got_ : large_got_);
      }
    }
  }

  UdpSocket small_, large_;
  std::atomic<std::uint32_t> small_sent_{0}, large_sent_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::uint32_t> small_got_, large_got_;
  std::thread thread_;
};

// Two sockets of the game's connected before Turn ON, each in a match with its server.
void play_through_turn_on_and_off(const Topo& topo, Tracking tracking, const EchoServer& server) {
  test_home();
  const HostFirewall firewall(topo, tracking);
  system_routes().set_game_processes({static_cast<std::uint32_t>(::getpid())});
  GameInAMatch game(server.port());
  ASSERT_TRUE(game.answered_at_all()) << "the server answers directly";
  auto [small, large] = game.answered(game.from_now(), 50, 10, {45, 9});
  ASSERT_GE(small, 45) << "the server answers directly";
  ASSERT_GE(large, 9);
  expect_tracked_as_the_firewall_says(firewall, game.small_port());

  auto h = turn_on(topo);
  const auto rx = h.state->copy().game_rx_total;
  std::tie(small, large) = game.answered(game.from_now(), 150, 30, {140, 28});
  EXPECT_GE(small, 140) << "small replies through the tunnel after Turn ON";
  EXPECT_GE(large, 28) << "large replies through the tunnel after Turn ON";
  EXPECT_EQ(translated_from(game.small_port()), 1);
  EXPECT_EQ(translated_from(game.large_port()), 1);
  EXPECT_GE(wait_state(h, [&](const EngineState& s) { return s.game_rx_total >= rx + 150; }, 5s).game_rx_total,
            rx + 150)
      << "the replies came through the tunnel";

  // A socket opened while the tunnel is up takes it with the tunnel's own address.
  auto fresh = UdpSocket::open();
  ASSERT_TRUE(fresh && fresh->connect(kServer).ok());
  EXPECT_EQ(fresh->local_address()->ipv4(), kTunnel);
  std::vector<std::uint8_t> in(64);
  bool answered = false;
  for (int i = 0; i < 5 && !answered; ++i) {
    (void)fresh->send(bytes("fresh"));
    auto n = fresh->recv(in, 1s);
    answered = n && starts_with(in, *n, "fresh");
  }
  EXPECT_TRUE(answered) << "a socket opened after Active";

  turn_off(h);
  std::tie(small, large) = game.answered(game.from_now(), 150, 30, {140, 28});
  EXPECT_GE(small, 140) << "small replies on the normal path after Turn OFF";
  EXPECT_GE(large, 28) << "large replies on the normal path after Turn OFF";
  EXPECT_EQ(translated_from(game.small_port()), 0);
  EXPECT_EQ(translated_from(game.large_port()), 0);
  quit_engine(h);
}

TEST_P(TranslationNetns, TwoPreOpenedSocketsWithRepliesInFlightMoveAndMoveBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  const EchoServer server = slow_echo(topo);
  play_through_turn_on_and_off(topo, GetParam(), server);
}

TEST_P(TranslationNetns, TwoPreOpenedSocketsMoveWhileTheServerSendsMoreOftenThanTheGame) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  const EchoServer server = chatty_server(topo);
  play_through_turn_on_and_off(topo, GetParam(), server);
}

}  // namespace
}  // namespace trelvo
