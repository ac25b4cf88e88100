#include "tunnel/handshake_probe.h"

#include <fmt/format.h>

#include <array>
#include <thread>

#include "platform/udp.h"
#include "tunnel/wg_setup.h"

namespace trelvo {

using steady = std::chrono::steady_clock;

Result<double> probe_handshake(const WgConf& conf, const SocketAddress& endpoint, std::chrono::milliseconds deadline) {
  auto sock = UdpSocket::open(endpoint.v6);
  if (!sock) return fail(fmt::format("UDP socket: {}", sock.error().message));
  if (auto c = sock->connect(endpoint); !c) return fail(fmt::format("UDP connect: {}", c.error().message));
  (void)sock->set_recv_timeout(std::chrono::milliseconds(250));
  auto wg = create_wg_state(conf, false);
  if (!wg) return fail(fmt::format("WireGuard setup: {}", wg.error().message));

  std::array<std::uint8_t, 2048> out{}, in{};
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
    auto r = (*wg)->decapsulate(sender_ip(endpoint), std::span(in.data(), *n), out);
    if (r.op == WgOp::ToNetwork) (void)sock->send(r.data);
    if ((*wg)->time_since_last_handshake() && sent_at) {
      const double ms = std::chrono::duration<double, std::milli>(steady::now() - *sent_at).count();
      // The relay took our initiation before it answered, and refuses the key's next one
      // within the interval: the tunnel that often follows at once would wait out a retry.
      // Twice the interval covers a relay whose clock ticks coarsely.
      std::this_thread::sleep_for(2 * kWgInitiationInterval);
      return ms;
    }
  }
}

}  // namespace trelvo
