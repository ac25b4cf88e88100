// UDP sockets and the readiness wait, on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <vector>

#include "platform/sys.h"
#include "platform/tcp.h"
#include "platform/udp.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel choose a free port, so tests never compete for a fixed one; callers learn
// it from local_address().
UdpSocket loopback_socket() {
  auto s = UdpSocket::bind(SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0));
  EXPECT_TRUE(s) << s.error().message;
  return std::move(*s);
}

TEST(UdpSocket, ConnectedSendReceiveAndTimeouts) {
  UdpSocket a = loopback_socket(), b = loopback_socket();
  // Connecting only `a` fixes its peer for send. `b` stays open to any sender and learns the
  // source from recv_from.
  ASSERT_TRUE(a.connect(*b.local_address()));
  const std::array<std::uint8_t, 3> hello{1, 2, 3};
  ASSERT_TRUE(a.send(hello));
  std::array<std::uint8_t, 16> buf{};
  SocketAddress from;
  auto n = b.recv_from(buf, from, 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(from, *a.local_address());

  auto t = b.recv(buf, 50ms);
  ASSERT_FALSE(t);
  EXPECT_TRUE(is_timeout(t.error())) << t.error().message;
  // A limit set on the socket serves calls that pass none; is_timeout must recognise both kinds.
  ASSERT_TRUE(b.set_recv_timeout(50ms));
  t = b.recv(buf);
  ASSERT_FALSE(t);
  EXPECT_TRUE(is_timeout(t.error())) << t.error().message;
}

TEST(UdpSocket, SendToAClosedPortReportsTheRefusal) {
  UdpSocket a = loopback_socket();
  SocketAddress gone;
  {
    UdpSocket b = loopback_socket();
    // Noted before `b` closes at the end of the block, which leaves an address with no socket
    // behind it.
    gone = *b.local_address();
  }
  // Linux reports an unreachable port to a UDP socket that is connected, so send_to alone would
  // not do here.
  ASSERT_TRUE(a.connect(gone));
  const std::array<std::uint8_t, 1> x{7};
  // Sending itself succeeds; the refusal comes back afterwards and is reported by the recv.
  ASSERT_TRUE(a.send(x));
  std::array<std::uint8_t, 16> buf{};
  auto r = a.recv(buf, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ECONNREFUSED);
  EXPECT_NE(r.error().message.find("(system error 111)"), std::string::npos) << r.error().message;
}

// The results are positions in `fds`, not descriptor numbers.
TEST(PollReadable, ReportsOnlyTheReadyPositions) {
  std::vector<UdpSocket> socks;
  for (int i = 0; i < 3; ++i) socks.push_back(loopback_socket());
  const std::vector<int> fds{socks[0].fd(), socks[1].fd(), socks[2].fd()};
  EXPECT_TRUE(poll_readable(fds, 20).empty());

  UdpSocket sender = loopback_socket();
  const std::array<std::uint8_t, 1> x{1};
  ASSERT_TRUE(sender.send_to(x, *socks[2].local_address()));
  EXPECT_EQ(poll_readable(fds, 1000), (std::vector<std::size_t>{2}));
  ASSERT_TRUE(sender.send_to(x, *socks[0].local_address()));
  // The datagram on socket 2 was never read, so it is still ready and is listed again, after
  // position 0.
  EXPECT_EQ(poll_readable(fds, 1000), (std::vector<std::size_t>{0, 2}));
}

TEST(TcpSocket, ConnectsExchangesAndReportsRefusal) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket was bound with port 0, so the port to connect to has to be read back.
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(listen(listener, 1), 0);
  const auto addr = SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), ntohs(a.sin_port));

  // The kernel completes the connection from the listen queue, so this returns before accept is
  // called and one thread is enough.
  auto c = TcpSocket::connect(addr, 1s);
  ASSERT_TRUE(c) << c.error().message;
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const std::array<std::uint8_t, 2> hi{'h', 'i'};
  ASSERT_TRUE(c->send(hi));
  char got[2];
  EXPECT_EQ(read(peer, got, 2), 2);
  std::array<std::uint8_t, 8> buf{};
  auto idle = c->recv(buf, 30ms);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().code, ETIMEDOUT);
  close(peer);
  // A closed peer gives a successful read of 0 bytes, unlike the idle connection above, which
  // gives ETIMEDOUT.
  auto eof = c->recv(buf, 1s);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);

  // With the listener gone the same address refuses at once, and the error is ECONNREFUSED, not a
  // timeout.
  close(listener);
  auto refused = TcpSocket::connect(addr, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ECONNREFUSED);
}

}  // namespace
}  // namespace trelvo
