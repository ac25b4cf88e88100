/*
 * Lets a test push packets in at one end of a tunnel and see what comes out at the other. Packets
 * injected into a DeviceLog are what the tunnel reads through MemoryDevice, and what it sends
 * reaches MiniRelay's thread as WireGuard datagrams. That thread decrypts and records each
 * accepted IPv4 packet, builds an echo reply where one fits, and encrypts it back to the addresses
 * it has heard from; the tunnel's device writes then land in the same log. The log is shared
 * between driver and device, so it stays readable after the device is destroyed.
 */
#pragma once
// In-process stand-ins for the tunnel's neighbours, on loopback only: a TUN device made
// of packet queues, and a small WireGuard relay that answers every ICMP echo (plain, or
// multipath with the DWM1 header like the relay's forwarder).
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sys.h"
#include "platform/udp.h"
#include "tunnel/tunnel_device.h"
#include "tunnel/tunnel_ping.h"
#include "wg/wg.h"

namespace trelvo::testing {

using Bytes = std::vector<std::uint8_t>;

struct DeviceLog {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> to_read;
  std::vector<Bytes> written;
  std::uint32_t mtu = 0;
  std::uint32_t mtu_cap = 65535;
  Ipv4 address;
  std::uint8_t prefix = 0;
  bool woken = false;
  bool closed = false;
  int read_error = 0;  // set: the device fails every read with this error

  // The error sticks: later reads fail with it too, even while packets are queued.
  void fail_reads(int error) {
    {
      std::lock_guard lock(mu);
      read_error = error;
    }
    cv.notify_all();
  }

  void inject(Bytes p) {
    {
      std::lock_guard lock(mu);
      to_read.push_back(std::move(p));
    }
    cv.notify_all();
  }
  // Queued together, so tun-out finds them all waiting.
  void inject_all(std::vector<Bytes> packets) {
    {
      std::lock_guard lock(mu);
      for (auto& p : packets) to_read.push_back(std::move(p));
    }
    cv.notify_all();
  }
  std::size_t written_count() {
    std::lock_guard lock(mu);
    return written.size();
  }
};

class MemoryDevice final : public TunnelDevice {
 public:
  explicit MemoryDevice(std::shared_ptr<DeviceLog> log) : log_(std::move(log)) {}
  ~MemoryDevice() override {
    std::lock_guard lock(log_->mu);
    log_->closed = true;
  }
  std::uint64_t luid() const override { return 0x2a; }
  Status set_address(Ipv4 a, std::uint8_t prefix) override {
    std::lock_guard lock(log_->mu);
    log_->address = a;
    log_->prefix = prefix;
    return {};
  }
  Result<std::uint32_t> set_mtu(std::uint32_t mtu) override {
    std::lock_guard lock(log_->mu);
    // The caller gets the MTU actually granted: asking for 1420 with a cap of 1300 stores and
    // returns 1300.
    log_->mtu = std::min(mtu, log_->mtu_cap);
    return log_->mtu;
  }
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(log_->mu);
    // The condition is tested before sleeping, so a packet queued before the read began is
    // returned at once.
    log_->cv.wait(lock, [&] { return log_->woken || log_->read_error || !log_->to_read.empty(); });
    return take(buf);
  }
  Result<std::size_t> try_read(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(log_->mu);
    // Shutdown and device errors fall through to take(), so a non-blocking reader learns of them
    // instead of seeing EAGAIN forever.
    if (!log_->woken && !log_->read_error && log_->to_read.empty()) return fail("nothing queued", EAGAIN);
    return take(buf);
  }
  Status write(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(log_->mu);
    log_->written.emplace_back(packet.begin(), packet.end());
    return {};
  }
  // With the lock held and a packet or the wake-up there.
  Result<std::size_t> take(std::span<std::uint8_t> buf) {
    // Shutdown wins over a device error, and both win over queued packets, which then stay in
    // to_read. Nothing resets woken, so reads after wake() keep failing with ECANCELED.
    if (log_->woken) return fail("shut down", ECANCELED);
    if (log_->read_error) return fail(fmt::format("reading the device: error {}", log_->read_error), log_->read_error);
    auto p = std::move(log_->to_read.front());
    log_->to_read.pop_front();
    std::memcpy(buf.data(), p.data(), p.size());
    return p.size();
  }
  void wake() override {
    {
      // Setting the flag under the lock keeps a reader from missing the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard lock(log_->mu);
      log_->woken = true;
    }
    log_->cv.notify_all();
  }

 private:
  std::shared_ptr<DeviceLog> log_;
};

class MemoryDriver final : public TunnelDriver {
 public:
  // Exists before create(), so a test can set mtu_cap or queue packets before the tunnel starts.
  std::shared_ptr<DeviceLog> log = std::make_shared<DeviceLog>();
  bool leftover = false;
  std::optional<std::uint32_t> held_by;  // a live process holding the leftover
  bool removed = false;
  bool refuse = false;
  Result<std::unique_ptr<TunnelDevice>> create(const std::string& name) override {
    if (refuse) return fail("name taken");
    EXPECT_EQ(name, "TrelvoHQ");
    return std::unique_ptr<TunnelDevice>(std::make_unique<MemoryDevice>(log));
  }
  bool exists(const std::string&) override { return leftover; }
  std::optional<std::uint32_t> holder(const std::string&) override { return held_by; }
  Status remove(const std::string&) override {
    removed = true;
    leftover = false;
    return {};
  }
};

// The echo reply to an IPv4 ICMP echo request, or nothing for any other packet.
inline std::optional<Bytes> echo_reply_to(std::span<const std::uint8_t> p) {
  // 28 bytes are the shortest IPv4 header (20) plus the ICMP header (8); protocol 1 is ICMP.
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return std::nullopt;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20. With options the header is longer,
  // hence the second length check.
  const std::size_t h = std::size_t(p[0] & 15) * 4;
  if (p.size() < h + 8 || p[h] != 8) return std::nullopt;
  Bytes r(p.begin(), p.end());
  // Swaps source and destination. The IP header checksum stays valid because its sum does not
  // depend on the order of the words.
  std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
  r[h] = 0;
  // The checksum field must be zero while the sum over the ICMP part is taken.
  r[h + 2] = r[h + 3] = 0;
  const auto c = internet_checksum(std::span(r).subspan(h));
  r[h + 2] = std::uint8_t(c >> 8);
  r[h + 3] = std::uint8_t(c);
  return r;
}

struct MiniRelayOptions {
  std::size_t ports = 1;
  bool multipath = false;
  bool duplicate_replies = false;  // plain: every datagram to the client goes out twice
  bool forge_ahead = false;        // before each data datagram, a forged one far ahead
  std::chrono::milliseconds handshake_delay{0};  // before answering an initiation
  // Data datagrams to the client, counted from 1: from the second on, each even one is held
  // back and sent after the next; every drop_every-th is dropped on path drop_path (all
  // paths when -1).
  bool reorder_pairs = false;
  int drop_every = 0;
  int drop_path = -1;
};

class MiniRelay {
 public:
  WgKey relay_private = wg_generate_private_key();
  WgKey client_private = wg_generate_private_key();
  // Counted on arrival, before WireGuard judges the datagram, so refused initiations count too.
  std::atomic<int> initiations{0};
  std::atomic<int> data_in{0};  // data datagrams carrying a packet (keepalives left out)
  std::atomic<int> echoes{0};

  explicit MiniRelay(MiniRelayOptions o = {}) : opt_(o) {
    for (std::size_t i = 0; i < o.ports; ++i) {
      auto s = UdpSocket::bind(SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0));
      EXPECT_TRUE(s.ok());
      ports_.push_back(s->local_address()->port);
      // fds_, ports_ and socks_ share one index, which is also the path number; run() uses the
      // indices from poll_readable to pick the socket.
      fds_.push_back(s->fd());
      socks_.push_back(std::move(*s));
    }
    WgConfig c;
    c.private_key = relay_private;
    c.peer_public = wg_public_key(client_private);
    c.local_index = 0x123456;
    wg_ = std::move(*WgState::create(c));
    // Started last, since run() uses the sockets and wg_ at once.
    thread_ = std::thread([this] { run(); });
  }
  // The thread must be joined before the members it uses are destroyed; the poll timeout in run()
  // lets it notice stop_ even without traffic.
  ~MiniRelay() {
    stop_ = true;
    thread_.join();
  }
  SocketAddress endpoint() const { return SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), ports_[0]); }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  // Every packet the relay decrypted, in arrival order.
  std::vector<Bytes> packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  void run() {
    Bytes in(65536), out(65536);
    auto last_timer = std::chrono::steady_clock::now();
    while (!stop_) {
      for (auto i : poll_readable(fds_, 20)) {
        SocketAddress from;
        auto n = socks_[i].recv_from(in, from, std::chrono::milliseconds(0));
        if (!n) continue;
        std::span<const std::uint8_t> d(in.data(), *n);
        if (opt_.multipath) {
          if (d.size() < 12 || std::memcmp(d.data(), "DWM1", 4) != 0) continue;
          // Replies go to the latest sender on each path, and a path is left out until its first
          // valid datagram arrives.
          clients_[i] = from;
          d = d.subspan(12);
        } else {
          clients_[0] = from;
        }
        if (!d.empty() && d[0] == 1) {
          ++initiations;
          // Sleeps on the relay's only thread, so other datagrams and timers wait as well.
          std::this_thread::sleep_for(opt_.handshake_delay);
        }
        if (d.size() > kWgKeepaliveSize && d[0] == 4) ++data_in;
        handle(d, out);
      }
      if (std::chrono::steady_clock::now() - last_timer > std::chrono::milliseconds(100)) {
        last_timer = std::chrono::steady_clock::now();
        auto r = wg_->update_timers(out);
        if (r.op == WgOp::ToNetwork) to_client(r.data);
      }
    }
  }
  void handle(std::span<const std::uint8_t> d, Bytes& out) {
    const std::uint8_t ip[4] = {127, 0, 0, 1};
    auto r = wg_->decapsulate(ip, d, out);
    // One datagram can release several outgoing ones, so decapsulate is called again with empty
    // input until it has nothing more to send. Each result goes out before the next call reuses
    // the buffer.
    while (r.op == WgOp::ToNetwork) {
      to_client(r.data);
      r = wg_->decapsulate(ip, {}, out);
    }
    // Extra multipath copies of a datagram fail the replay check and end here, so packets_ and
    // echoes count a packet once while data_in counts each copy.
    if (r.op != WgOp::ToTunnelV4) return;
    {
      std::lock_guard lock(mu_);
      packets_.emplace_back(r.data.begin(), r.data.end());
    }
    if (auto reply = echo_reply_to(r.data)) {
      ++echoes;
      Bytes enc(65536);
      auto e = wg_->encapsulate(*reply, enc);
      if (e.op == WgOp::ToNetwork) to_client(e.data);
    }
  }
  void to_client(std::span<const std::uint8_t> d) {
    // Handshake messages and keepalives skip this branch, so they are neither counted, held nor
    // dropped.
    if (d.size() > kWgKeepaliveSize && d[0] == 4 && (opt_.reorder_pairs || opt_.drop_every)) {
      const int k = ++data_out_;
      // Datagrams 1 to 5 leave as 1, 3, 2, 5, 4. The last even one stays held until another data
      // datagram follows.
      if (opt_.reorder_pairs && k % 2 == 0) {
        held_.assign(d.begin(), d.end());
        return;
      }
      // With drop_every 4 and drop_path 1, datagrams 4, 8, 12 and so on skip path 1 but still go
      // out on the others.
      for (auto& [i, addr] : clients_)
        if (!(opt_.drop_every && k % opt_.drop_every == 0 && (opt_.drop_path < 0 || opt_.drop_path == int(i))))
          (void)socks_[i].send_to(d, addr);
      if (!held_.empty()) send_all(std::exchange(held_, {}));
      return;
    }
    if (opt_.forge_ahead && d.size() >= 32 && d[0] == 4) {
      Bytes forged(d.begin(), d.end());
      // The counter is little-endian in bytes 8 to 15, so this bit is worth 2^46. Sent ahead of
      // the genuine datagram, it would make that one look far too old to a receiver that moved its
      // window before authenticating.
      forged[13] ^= 0x40;  // the counter jumps far ahead, and the datagram is no longer authentic
      send_all(forged);
    }
    send_all(d);
    if (opt_.duplicate_replies) send_all(d);
  }
  void send_all(std::span<const std::uint8_t> d) {
    // Replies carry no DWM1 header, even in multipath mode.
    for (auto& [i, addr] : clients_) (void)socks_[i].send_to(d, addr);
  }

  MiniRelayOptions opt_;
  std::vector<UdpSocket> socks_;
  std::vector<int> fds_;
  std::vector<std::uint16_t> ports_;
  // Keyed by socket index; plain mode uses just key 0. Touched by the relay thread alone, so it
  // needs no lock.
  std::map<std::size_t, SocketAddress> clients_;
  int data_out_ = 0;
  Bytes held_;
  std::unique_ptr<WgState> wg_;
  // Guards packets_, which the relay thread appends to while tests copy it.
  std::mutex mu_;
  std::vector<Bytes> packets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace trelvo::testing
