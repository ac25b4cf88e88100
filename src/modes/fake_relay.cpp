/*
 * Runs a WireGuard peer on a loopback UDP socket in its own thread. start_fake_relay creates both
 * key pairs, binds the socket, writes the matching client configuration and passes the socket to
 * fake_relay_loop. The loop decrypts each datagram, has make_echo_reply build an answer and sends
 * that back encrypted to the sender. The stop flag and reply counter are shared between the
 * FakeRelay object and the thread.
 */
#include "modes/fake_relay.h"

#include <pthread.h>

#include <cstring>
#include <system_error>

#include "core/log.h"
#include "core/thread.h"
#include "core/wg_conf.h"

namespace trelvo {

namespace {

constexpr std::size_t kBufferSize = 65600;

// Ones' complement sum over big-endian 16-bit words; an odd last byte counts as the high half of a
// word. Carries are folded back in: a sum of 0x2a000 becomes 0xa002, and the result is its
// complement, 0x5ffd.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += (std::uint32_t(bytes[i]) << 8) | bytes[i + 1];
  if (i < bytes.size()) sum += std::uint32_t(bytes[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put_checksum(std::vector<std::uint8_t>& p, std::size_t at, std::size_t from, std::size_t to) {
  // The field lies within the summed range, so it must be zero while the sum is taken.
  p[at] = p[at + 1] = 0;
  const std::uint16_t c = internet_checksum(std::span(p).subspan(from, to - from));
  p[at] = static_cast<std::uint8_t>(c >> 8);
  p[at + 1] = static_cast<std::uint8_t>(c & 0xff);
}

std::string client_conf(const WgKey& client_private, const WgKey& relay_public, std::uint16_t port) {
  return fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = 10.77.0.2/24\nMTU = 1380\n\n[Peer]\nPublicKey = {}\n"
      "Endpoint = 127.0.0.1:{}\nPersistentKeepalive = 25\n",
      wg_key_base64(client_private), wg_key_base64(relay_public), port);
}

}  // namespace

FakeRelay::~FakeRelay() {
  // The flag must be set before the join, or the join would wait for a loop that never ends. The
  // thread is not joinable when it was never started.
  stop->store(true);
  if (thread.joinable()) thread.join();
}

std::optional<std::vector<std::uint8_t>> make_echo_reply(std::span<const std::uint8_t> packet) {
  // 28 bytes are the shortest IPv4 header plus an ICMP header, so the fixed offsets below can be
  // read. Protocol 1 is ICMP.
  if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != 1) return std::nullopt;
  const std::size_t h = std::size_t(packet[0] & 0x0f) * 4;
  // The packet ends at its total length: WireGuard pads what it carries to 16 bytes, and a
  // checksum over the padding would make the kernel drop the reply.
  const std::size_t total = (std::size_t(packet[2]) << 8) | packet[3];
  // IP options can make the header longer than 20 bytes, hence the separate check for h + 8. ICMP
  // type 8 is an echo request. An 84-byte packet padded to 96 passes, and only its 84 bytes are
  // copied.
  if (h < 20 || total < 28 || total > packet.size() || total < h + 8 || packet[h] != 8) return std::nullopt;
  std::vector<std::uint8_t> r(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(total));
  // Swaps the source address at offset 12 with the destination at 16.
  for (int i = 0; i < 4; ++i) std::swap(r[12 + i], r[16 + i]);
  r[8] = 64;
  put_checksum(r, 10, 0, h);
  // Type 0 marks an echo reply and must be set before the ICMP checksum is computed. Identifier,
  // sequence number and payload stay as sent, so the sender can match the reply.
  r[h] = 0;
  put_checksum(r, h + 2, h, total);
  return r;
}

void fake_relay_loop(UdpSocket socket, WgKey relay_private, WgKey client_public, std::atomic<bool>& stop,
                     std::atomic<std::uint64_t>& replies) {
  WgConfig cfg;
  cfg.private_key = relay_private;
  cfg.peer_public = client_public;
  cfg.local_index = 7;
  auto created = WgState::create(cfg);
  if (!created) {
    log_error("Trelvo", "fake relay: WireGuard setup: {}", created.error().message);
    return;
  }
  WgState& wg = **created;
  std::vector<std::uint8_t> in(kBufferSize), out(kBufferSize), enc(kBufferSize);
  while (!stop.load()) {
    SocketAddress from;
    auto n = socket.recv_from(in, from, std::chrono::milliseconds(100));  // bounds how late stop is seen
    if (!n || from.v6) continue;
    const auto ip = std::span<const std::uint8_t>(from.bytes.data(), 4);
    WgResult r = wg.decapsulate(ip, std::span(in).first(*n), out);
    // One datagram can call for several outgoing messages. Each is sent before the next call, with
    // empty input, reuses the out buffer.
    while (r.op == WgOp::ToNetwork) {
      (void)socket.send_to(r.data, from);
      r = wg.decapsulate(ip, {}, out);
    }
    if (r.op == WgOp::ToTunnelV4) {
      if (auto reply = make_echo_reply(r.data)) {
        WgResult e = wg.encapsulate(*reply, enc);
        if (e.op == WgOp::ToNetwork) {
          replies.fetch_add(1);  // counted first, so whoever sees the reply sees the count
          (void)socket.send_to(e.data, from);
        }
      }
    }
    (void)wg.update_timers(enc);
  }
}

Result<std::unique_ptr<FakeRelay>> start_fake_relay() {
  const WgKey relay_private = wg_generate_private_key();
  const WgKey client_private = wg_generate_private_key();
  // Port 0 lets the system pick a free port, which is read back for the configuration.
  auto sock = UdpSocket::bind(SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0));
  if (!sock) return fail(sock.error());
  auto local = sock->local_address();
  if (!local) return fail(local.error());
  auto relay = std::make_unique<FakeRelay>();
  relay->port = local->port;
  relay->conf = client_conf(client_private, wg_public_key(relay_private), relay->port);
  try {
    // The socket is already bound, so datagrams sent before the loop runs wait in it. The thread
    // holds its own shared pointers to the flag and the counter.
    relay->thread = start_named_thread("fake-relay", [s = std::move(*sock), relay_private, client_public = wg_public_key(client_private),
                                 stop = relay->stop, replies = relay->replies]() mutable {
      fake_relay_loop(std::move(s), relay_private, client_public, *stop, *replies);
    });
  } catch (const std::system_error& e) {
    return fail(e.code().message(), e.code().value());
  }
  return relay;
}

}  // namespace trelvo
