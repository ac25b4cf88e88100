#pragma once
// The receive-side replay window of one keypair: a counter is checked before
// decryption and committed only after the message authenticated, so a forged
// datagram never moves the window.
#include <array>
#include <cstdint>

namespace trelvo {

class ReplayWindow {
 public:
  enum class Verdict { Fresh, Duplicate, TooOld };
  // Counters further back than this behind the newest are refused.
  static constexpr std::uint64_t kSpan = 64 * 63;

  Verdict check(std::uint64_t counter) const;
  void commit(std::uint64_t counter);

 private:
  std::array<std::uint64_t, 64> bits_{};
  std::uint64_t next_ = 0;  // one past the newest committed counter
};

}  // namespace trelvo
