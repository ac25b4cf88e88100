#pragma once
// Window over the WireGuard transport counters: drops the duplicate copies that
// multipath delivers and measures relay-to-PC loss, per path and per tunnel.
#include <array>
#include <cstdint>
#include <span>

namespace trelvo {

struct ReceiveWindow {
  std::array<std::uint64_t, 64> bitmap{};  // bit (counter mod 4096) set when seen
  std::uint64_t next = 0;                  // one more than the highest counter seen
  std::uint32_t receiver_index = 0;
  bool started = false;
};

struct WindowVerdict {
  std::uint32_t accepted = 0;
  std::uint32_t gap = 0;
  std::uint32_t late = 0;
  bool operator==(const WindowVerdict&) const = default;
};

// True for a WireGuard transport-data datagram (type 4, at least 32 bytes).
bool is_transport_data(std::span<const std::uint8_t> datagram);

// The verdict the datagram would get, without changing the window.
WindowVerdict check_receive_window(const ReceiveWindow& w, std::span<const std::uint8_t> datagram);

// Records the datagram in the window (only meaningful after an accepting check).
void commit_receive_window(ReceiveWindow& w, std::span<const std::uint8_t> datagram);

// True when the window has recorded this datagram's counter in its current session.
bool receive_window_has_seen(const ReceiveWindow& w, std::span<const std::uint8_t> datagram);

// Check, and commit when accepted.
WindowVerdict update_receive_window(ReceiveWindow& w, std::span<const std::uint8_t> datagram);

}  // namespace trelvo
