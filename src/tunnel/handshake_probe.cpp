#include "tunnel/handshake_probe.h"

#include <sodium.h>

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/wg_conf.h"
#include "platform/udp.h"
#include "wg/wg.h"

namespace trelvo {
namespace {

using steady = std::chrono::steady_clock;

Result<std::unique_ptr<WgState>> probe_state(const WgConf& conf) {
  if (sodium_init() < 0) return fail("the random source is not available");
  WgConfig wc;
  wc.private_key = conf.private_key;
  wc.peer_public = conf.public_key;
  wc.preshared_key = conf.preshared_key;
  wc.local_index = randombytes_random() >> 8;
  return WgState::create(wc);
}

}  // namespace

Result<double> probe_handshake(const WgConf& conf, const SocketAddress& endpoint, std::chrono::milliseconds deadline) {
  auto sock = UdpSocket::open(endpoint.v6);
  if (!sock) return fail(fmt::format("UDP socket: {}", sock.error().message));
  if (auto c = sock->connect(endpoint); !c) return fail(fmt::format("UDP connect: {}", c.error().message));
  (void)sock->set_recv_timeout(std::chrono::milliseconds(250));
  auto wg = probe_state(conf);
  if (!wg) return fail(fmt::format("WireGuard setup: {}", wg.error().message));

  std::array<std::uint8_t, 2048> out{}, in{};
  std::array<std::uint8_t, 16> sender{};
  std::memcpy(sender.data(), endpoint.bytes.data(), 16);
  const std::span<const std::uint8_t> sender_ip(sender.data(), endpoint.v6 ? 16 : 4);

  const auto start = steady::now();
  std::optional<steady::time_point> sent_at;
  for (;;) {
    if (steady::now() - start >= deadline)
      return fail("no WireGuard handshake reply (wrong keys, wrong port, or UDP blocked by a firewall)");
    if (!sent_at || steady::now() - *sent_at > std::chrono::seconds(1)) {
      auto init = (*wg)->format_handshake_initiation(out, true);
      if (init.op == WgOp::ToNetwork) {
        if (auto r = sock->send(init.data); !r) return fail(fmt::format("send: {}", r.error().message));
        sent_at = steady::now();
      }
    }
    auto n = sock->recv(in);
    if (!n) continue;
    auto r = (*wg)->decapsulate(sender_ip, std::span(in.data(), *n), out);
    if (r.op == WgOp::ToNetwork) (void)sock->send(r.data);
    if ((*wg)->time_since_last_handshake() && sent_at)
      return std::chrono::duration<double, std::milli>(steady::now() - *sent_at).count();
  }
}

}  // namespace trelvo
