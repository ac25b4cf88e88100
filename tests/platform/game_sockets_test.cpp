// Which socket the kernel delivers a flow to, and when that socket is the game's: sockets
// of the game (this process, as root) beside sockets another user (nobody) made, inside
// the pc namespace. Nothing is sent: the kernel is only asked.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "netns/topo.h"
#include "platform/game_sockets.h"

namespace trelvo {
namespace {

constexpr std::uint32_t kNobody = 65534;
// No socket in these tests is bound to this address: they all bind the wildcard, and it only
// completes the flow the kernel is asked about.
const Ipv4 kLocal = Ipv4::of(10, 77, 0, 2);
const Ipv4 kServer = Ipv4::of(203, 0, 113, 9);
const Ipv4 kOtherServer = Ipv4::of(203, 0, 113, 10);

// Sets IPV6_V6ONLY explicitly in both cases, so the system's default for it does not matter;
// `v6_only` has no effect on AF_INET. `reuse` has to be set on both sockets that are to share a
// port, and before they bind.
int udp_socket(int family, bool v6_only, bool reuse) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (family == AF_INET6 && !v6_only) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

// Binds the wildcard address, which the zeroed structure already holds. Port 0 lets the kernel
// choose a free one, which port_of then reads back.
bool bind_any(int fd, int family, std::uint16_t port) {
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  // Serves both families, as sin_port and sin6_port lie at the same offset.
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A socket nobody makes in a child of his own. `held` keeps it in the child; else it is
// handed to this process over SCM_RIGHTS and the child ends.
struct NobodysSocket {
  pid_t child = -1;
  int fd = -1;  // when handed over
  std::uint16_t port = 0;

  // Forks, and the child drops to nobody, runs `make` and sends the port back. The parent blocks
  // in recvmsg until then, so the socket is bound when the constructor returns.
  NobodysSocket(const std::function<int()>& make, bool held) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    child = ::fork();
    if (child == 0) {
      // Groups go first, because a process that has given up root may no longer change them. Both
      // come before make(), since a socket belongs to the user who creates it.
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(1);
      const int s = make();
      // Port 0 reports that `make` failed; the tests check the port or descriptor before they rely
      // on it.
      const std::uint16_t p = s < 0 ? 0 : port_of(s);
      char cbuf[CMSG_SPACE(sizeof(int))] = {};
      iovec iov{const_cast<std::uint16_t*>(&p), sizeof p};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      if (!held && s >= 0) {
        m.msg_control = cbuf;
        m.msg_controllen = sizeof cbuf;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &s, sizeof s);
      }
      if (::sendmsg(sv[1], &m, 0) < 0) ::_exit(1);
      if (!held) ::_exit(0);
      // The socket lives only as long as this child holds it, so the child sleeps until the
      // destructor kills it.
      for (;;) ::pause();
    }
    ::close(sv[1]);
    char cbuf[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&port, sizeof port};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    // The parent has closed its copy of sv[1], so a child that dies early ends the stream: recvmsg
    // returns 0 and this check fails instead of blocking.
    EXPECT_EQ(::recvmsg(sv[0], &m, 0), ssize_t(sizeof port));
    // Without a control message, as when the socket is held, fd stays -1.
    if (cmsghdr* c = CMSG_FIRSTHDR(&m); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    ::close(sv[0]);
    if (!held) {
      ::waitpid(child, nullptr, 0);
      // The child has been reaped and its pid may be used again, so the destructor must not signal
      // it.
      child = -1;
    }
  }
  ~NobodysSocket() {
    if (fd >= 0) ::close(fd);
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
};

// The game is this process and its user is root: a socket counts only if this pid holds it and uid
// 0 made it.
GameSockets this_game() { return GameSockets({std::uint32_t(::getpid())}, 0u); }

// The far port has to equal the one nobody's socket connects to in the test of connected sockets.
UdpEnds from(Ipv4 server, std::uint16_t local_port) { return UdpEnds{kLocal, local_port, server, 27015}; }

class GameSocketsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!topo_from_env()) GTEST_SKIP() << "run through tests/netns/with-topo.sh (CTest does, as root)";
  }
};

TEST_F(GameSocketsNetns, AnIpv6OnlySocketHoldsNoIpv4Port) {
  NobodysSocket other([] {
    const int s = udp_socket(AF_INET, false, false);
    return bind_any(s, AF_INET, 0) ? s : -1;
  }, true);
  ASSERT_NE(other.port, 0);
  const int v6_only = udp_socket(AF_INET6, true, false);
  // Works only because of IPV6_V6ONLY; a dual-stack socket would collide with nobody's IPv4
  // wildcard bind on the same port.
  ASSERT_TRUE(bind_any(v6_only, AF_INET6, other.port)) << "the two binds never clash";
  const int dual = udp_socket(AF_INET6, false, false);
  ASSERT_TRUE(bind_any(dual, AF_INET6, 0));

  const GameSockets game = this_game();
  // may_hold goes by the port number alone and so says yes here, while holds asks who receives
  // this very flow.
  EXPECT_TRUE(game.may_hold(other.port));
  EXPECT_FALSE(game.holds(from(kServer, other.port)));
  const auto receiver = udp_receiver(from(kServer, other.port));
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->uid, kNobody);
  EXPECT_EQ(game.holder(from(kServer, port_of(dual))), std::uint32_t(::getpid())) << "a dual-stack socket takes IPv4";
  ::close(v6_only);
  ::close(dual);
}

TEST_F(GameSocketsNetns, AnotherUsersConnectedSocketTakesItsOwnPeer) {
  const int game_socket = udp_socket(AF_INET, false, true);
  ASSERT_TRUE(bind_any(game_socket, AF_INET, 0));
  const std::uint16_t port = port_of(game_socket);
  NobodysSocket other([port] {
    const int s = udp_socket(AF_INET, false, true);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(27015);
    peer.sin_addr.s_addr = htonl(kServer.value);
    // A failure returns -1, which reaches the parent as port 0 and fails the comparison of ports
    // below.
    if (!bind_any(s, AF_INET, port) || ::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return -1;
    return s;
  }, true);
  ASSERT_EQ(other.port, port);

  const GameSockets game = this_game();
  // Both sockets are bound to the port. The kernel prefers the connected one for its own peer and
  // rules it out for any other, so kOtherServer's flow falls to the game's socket.
  EXPECT_FALSE(game.holds(from(kServer, port))) << "nobody's connected socket matches its peer better";
  EXPECT_TRUE(game.holds(from(kOtherServer, port)));
  ::close(game_socket);
}

TEST_F(GameSocketsNetns, ASocketAnotherUserMadeIsNotTheGamesThoughItsProcessHoldsIt) {
  NobodysSocket handed([] {
    const int s = udp_socket(AF_INET, false, false);
    return bind_any(s, AF_INET, 0) ? s : -1;
  }, false);
  ASSERT_GE(handed.fd, 0);
  const int own = udp_socket(AF_INET, false, false);
  ASSERT_TRUE(bind_any(own, AF_INET, 0));

  // The descriptor is now open in this process, but handing a socket over does not change its
  // owner, who is still nobody.
  EXPECT_FALSE(this_game().holds(from(kServer, handed.port)));
  EXPECT_TRUE(GameSockets({std::uint32_t(::getpid())}, std::nullopt).holds(from(kServer, handed.port)))
      << "without a user to serve, the holder alone decides";
  EXPECT_TRUE(this_game().holds(from(kServer, port_of(own))));
  EXPECT_FALSE(GameSockets({std::uint32_t(::getpid())}, kNobody).holds(from(kServer, port_of(own))))
      << "a process that does not run as the user holds no game socket";
  ::close(own);
}

}  // namespace
}  // namespace trelvo
