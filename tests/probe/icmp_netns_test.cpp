// ICMP echoes inside the test topology: real replies from isp, a silent address, and a
// TUN device that answers with crafted replies to check the matching.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log_sink.h"
#include "netns/topo.h"
#include "platform/sys.h"
#include "platform/tun.h"
#include "probe/icmp.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;

// "0 2147483647" covers the whole span of group ids, so a process of any group may open a ping
// socket. "1 0" has its low end above its high end, an empty range that bars them. The value
// outlives the test that wrote it, so a test that depends on it has to set it first.
void allow_ping_sockets(bool allow) {
  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << (allow ? "0 2147483647" : "1 0");
}

// Raw mode runs with ping sockets barred, so a pass there cannot come from a datagram socket
// opened by mistake.
class IcmpModes : public ::testing::TestWithParam<IcmpMode> {
 protected:
  void SetUp() override {
    // The skip returns before the write below, so a run outside the topology leaves the machine's
    // own setting alone.
    if (!topo_from_env()) GTEST_SKIP() << "run through tests/netns/with-topo.sh (CTest does, as root)";
    allow_ping_sockets(GetParam() == IcmpMode::Datagram);
  }
};

// The probe's debug lines, kept for the checks below.
class ProbeLog final : public LogSink {
 public:
  // The sink is installed on the first call and never deleted, so code that logs late in the
  // process still finds it alive. Lines logged before that first call are not kept.
  static ProbeLog& get() {
    static ProbeLog* log = [] {
      auto* l = new ProbeLog;
      set_log_sink(l);
      return l;
    }();
    return *log;
  }
  void record(Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_P(IcmpModes, EchoToIspAndSilence) {
  auto h = open_icmp(GetParam());
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->socket.raw(), GetParam() == IcmpMode::Raw);

  auto rtt = icmp_echo(*h, Ipv4::of(1, 1, 1, 1), 1s);
  ASSERT_TRUE(rtt);
  EXPECT_GT(*rtt, 0.0);
  EXPECT_LT(*rtt, 500.0);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(icmp_echo(*h, Ipv4::of(203, 0, 113, 250), 300ms));
  // An early failure would also give no value, so the elapsed time proves that the full timeout
  // was waited out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  start = std::chrono::steady_clock::now();
  // Dropping the older lines here lets the exact count of one below speak for this echo alone.
  ProbeLog::get().take();
  EXPECT_FALSE(icmp_echo(*h, Ipv4::of(198, 18, 5, 5), 2s)) << "isp has no route there";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the unreachable answer ends the wait";
  const auto lines = ProbeLog::get().take();
  ASSERT_EQ(lines.size(), 1u);
  // Type 3 is ICMP destination unreachable. The code after it is left open.
  EXPECT_TRUE(lines[0].starts_with("ping 198.18.5.5: status ") && lines[0].find(" (type 3, code ") != std::string::npos)
      << lines[0];

  ProbeStats s = ping_series(*h, Ipv4::of(203, 0, 113, 9), 3, 10ms, 1s);
  EXPECT_EQ(s.sent, 3u);
  EXPECT_EQ(s.received, 3u);
}

// Answers every echo request that enters the TUN device with: a reply to the previous
// sequence, a reply with a foreign identifier, then after `delay` the real reply.
class FakeResponder {
 public:
  // The thread starts in the initializer list, and tun_ is declared before thread_, so the
  // reference is bound before run() uses it. The two settings are captured by value because the
  // constructor's parameters are gone once it returns.
  FakeResponder(TunDevice& tun, std::chrono::milliseconds delay, bool answer)
      : tun_(tun), thread_([this, delay, answer] { run(delay, answer); }) {}
  ~FakeResponder() {
    // run() leaves its loop only when read() gives nothing, so the wake has to come before the
    // join or the join would block.
    tun_.wake();
    thread_.join();
  }

 private:
  // Internet checksum: big-endian 16-bit words are added, carries are folded back in and the
  // result is inverted. The words 0x4500 and 0x001c give 0x451c, so the checksum is 0xbae3. The
  // checksum field itself must be zero while summing.
  static std::uint16_t sum16(const std::uint8_t* p, std::size_t n) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) s += std::uint32_t(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n % 2) s += std::uint32_t(p[n - 1]) << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return std::uint16_t(~s);
  }
  // The packet is taken by value, so each reply is built from the untouched request and not from
  // the reply before it.
  void reply(std::vector<std::uint8_t> pkt, std::uint16_t id, std::uint16_t seq) {
    // Bytes 12 to 15 hold the source address and 16 to 19 the destination.
    std::swap_ranges(pkt.begin() + 12, pkt.begin() + 16, pkt.begin() + 16);
    pkt[10] = pkt[11] = 0;
    std::uint16_t ip = sum16(pkt.data(), 20);
    pkt[10] = std::uint8_t(ip >> 8), pkt[11] = std::uint8_t(ip);
    pkt[20] = 0;  // echo reply
    pkt[24] = std::uint8_t(id >> 8), pkt[25] = std::uint8_t(id);
    pkt[26] = std::uint8_t(seq >> 8), pkt[27] = std::uint8_t(seq);
    // This sum covers the ICMP header and the payload, so it has to follow the changes to type,
    // identifier and sequence.
    pkt[22] = pkt[23] = 0;
    std::uint16_t ic = sum16(pkt.data() + 20, pkt.size() - 20);
    pkt[22] = std::uint8_t(ic >> 8), pkt[23] = std::uint8_t(ic);
    ASSERT_TRUE(tun_.write(pkt));
  }
  void run(std::chrono::milliseconds delay, bool answer) {
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
      auto n = tun_.read(buf);
      if (!n) return;
      std::vector<std::uint8_t> pkt(buf.begin(), buf.begin() + *n);
      // 0x45 is IPv4 with a 20-byte header, protocol 1 is ICMP and type 8 is an echo request; 28
      // bytes are both headers. The fixed offsets in reply() hold only for such packets.
      if (pkt.size() < 28 || pkt[0] != 0x45 || pkt[9] != 1 || pkt[20] != 8) continue;
      std::uint16_t id = std::uint16_t(pkt[24] << 8 | pkt[25]);
      std::uint16_t seq = std::uint16_t(pkt[26] << 8 | pkt[27]);
      // The cast wraps, so a request with sequence 0 gets a reply with 65535.
      reply(pkt, id, std::uint16_t(seq - 1));
      reply(pkt, std::uint16_t(id + 1), seq);
      if (!answer) continue;
      std::this_thread::sleep_for(delay);
      reply(pkt, id, seq);
    }
  }
  TunDevice& tun_;
  std::thread thread_;
};

TEST_P(IcmpModes, OnlyTheMatchingReplyCounts) {
  auto tun = TunDevice::create("probetun0");
  ASSERT_TRUE(tun) << tun.error().message;
  ASSERT_TRUE(tun->set_address(Ipv4::of(198, 18, 0, 1), 24));
  ASSERT_TRUE(tun->set_up());
  auto h = open_icmp(GetParam());
  ASSERT_TRUE(h) << h.error().message;
  const Ipv4 peer = Ipv4::of(198, 18, 0, 2);
  {
    // The block ends the first responder and joins its thread before the second one reads the same
    // device.
    FakeResponder responder(*tun, 80ms, true);
    for (int round = 0; round < 2; ++round) {
      auto rtt = icmp_echo(*h, peer, 1s);
      ASSERT_TRUE(rtt) << "round " << round;
      // Both wrong replies are sent at once and the right one 80 ms later, so a shorter time means
      // that a wrong one was accepted.
      EXPECT_GE(*rtt, 80.0) << "a reply to another sequence or identifier was taken";
    }
  }
  {
    FakeResponder responder(*tun, 0ms, false);
    EXPECT_FALSE(icmp_echo(*h, peer, 300ms));
  }
}

INSTANTIATE_TEST_SUITE_P(Sockets, IcmpModes, ::testing::Values(IcmpMode::Datagram, IcmpMode::Raw),
                         [](const auto& info) { return info.param == IcmpMode::Raw ? "Raw" : "Datagram"; });

// The same Auto request is made under both kernel settings: raw when ping sockets are barred,
// datagram when they are allowed.
TEST(IcmpOpen, AutoFallsBackToRawWhenPingSocketsAreBarred) {
  if (!topo_from_env()) GTEST_SKIP() << "run through tests/netns/with-topo.sh (CTest does, as root)";
  allow_ping_sockets(false);
  auto dgram = open_icmp(IcmpMode::Datagram);
  ASSERT_FALSE(dgram);
  EXPECT_TRUE(dgram.error().message.starts_with("IcmpCreateFile: ")) << dgram.error().message;
  auto h = open_icmp(IcmpMode::Auto);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->socket.raw());
  allow_ping_sockets(true);
  h = open_icmp(IcmpMode::Auto);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->socket.raw());
}

}  // namespace
}  // namespace trelvo
