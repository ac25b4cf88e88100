#pragma once
// A WireGuard responder on 127.0.0.1 that answers every ICMP echo request arriving through
// the tunnel as if its destination had replied; the self-test's stand-in for a relay.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/udp.h"
#include "wg/wg.h"

namespace trelvo {

class FakeRelay {
 public:
  FakeRelay() = default;
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;
  // Sets stop and joins the thread (it sees stop within 100 ms).
  ~FakeRelay();

  std::string conf;  // the client's configuration text (holds the client's private key)
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> replies = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread thread;
};

// Error text: the system's, for a failed bind, address read or thread start.
Result<std::unique_ptr<FakeRelay>> start_fake_relay();

void fake_relay_loop(UdpSocket socket, WgKey relay_private, WgKey client_public, std::atomic<bool>& stop,
                     std::atomic<std::uint64_t>& replies);

// The echo reply to one IPv4 packet, or none when it is not an echo request.
std::optional<std::vector<std::uint8_t>> make_echo_reply(std::span<const std::uint8_t> packet);

}  // namespace trelvo
