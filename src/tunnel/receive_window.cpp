/*
 * Decides from its 64-bit counter whether a WireGuard transport datagram is new, late or a repeat,
 * using a ring of 4096 bits. check_receive_window leaves the window untouched, so a caller can
 * authenticate the datagram before commit_receive_window records it; update_receive_window does
 * both at once. A changed receiver index starts the window afresh.
 */
#include "tunnel/receive_window.h"

#include <algorithm>

namespace trelvo {
namespace {

constexpr std::uint64_t window_bits = 4096;
constexpr std::uint64_t max_gap = 10'000;

// No bounds check here: the 32-byte minimum tested by is_transport_data is what keeps the offsets
// in range.
std::uint32_t read_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

std::uint64_t read_le64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t(read_le32(b, at)) | std::uint64_t(read_le32(b, at + 4)) << 32;
}

bool bit(const ReceiveWindow& w, std::uint64_t c) {
  const auto i = c % window_bits;
  return (w.bitmap[i / 64] >> (i % 64)) & 1;
}

void set_bit(ReceiveWindow& w, std::uint64_t c, bool on) {
  const auto i = c % window_bits;
  const auto mask = std::uint64_t{1} << (i % 64);
  if (on)
    w.bitmap[i / 64] |= mask;
  else
    w.bitmap[i / 64] &= ~mask;
}

bool new_session(const ReceiveWindow& w, std::uint32_t index) { return !w.started || index != w.receiver_index; }

}  // namespace

bool is_transport_data(std::span<const std::uint8_t> d) { return d.size() >= 32 && read_le32(d, 0) == 4; }

WindowVerdict check_receive_window(const ReceiveWindow& w, std::span<const std::uint8_t> d) {
  if (!is_transport_data(d)) return {};
  const auto index = read_le32(d, 4);
  const auto c = read_le64(d, 8);
  if (new_session(w, index)) return {1, 0, 0};
  // With next = 5, counter 8 gives gap 3, for the missing 5, 6 and 7.
  if (c >= w.next) return {1, static_cast<std::uint32_t>(std::min(c - w.next, max_gap)), 0};
  // With next = 5000 the oldest counter still taken is 905; 904 would share its bit with 5000.
  if (w.next - c <= window_bits - 1 && !bit(w, c)) return {1, 0, 1};
  return {};
}

void commit_receive_window(ReceiveWindow& w, std::span<const std::uint8_t> d) {
  if (!is_transport_data(d)) return;
  const auto index = read_le32(d, 4);
  const auto c = read_le64(d, 8);
  if (new_session(w, index)) {
    w.bitmap.fill(0);
    w.receiver_index = index;
    w.started = true;
    set_bit(w, c, true);
    w.next = c + 1;
    return;
  }
  if (c >= w.next) {
    // The skipped counters' slots still hold bits from 4096 counters earlier; left set, they would
    // make a late arrival look like a repeat. A skip of 4096 or more touches every slot, so the
    // whole bitmap is cleared instead of looping.
    const auto end = std::min(w.next + window_bits, c);
    if (end - w.next >= window_bits)
      w.bitmap.fill(0);
    else
      for (auto k = w.next; k < end; ++k) set_bit(w, k, false);
    set_bit(w, c, true);
    w.next = c + 1;
    return;
  }
  if (w.next - c <= window_bits - 1) set_bit(w, c, true);
}

bool receive_window_has_seen(const ReceiveWindow& w, std::span<const std::uint8_t> d) {
  if (!is_transport_data(d) || new_session(w, read_le32(d, 4))) return false;
  const auto c = read_le64(d, 8);
  return c < w.next && w.next - c <= window_bits - 1 && bit(w, c);
}

WindowVerdict update_receive_window(ReceiveWindow& w, std::span<const std::uint8_t> d) {
  const auto v = check_receive_window(w, d);
  if (v.accepted) commit_receive_window(w, d);
  return v;
}

}  // namespace trelvo
