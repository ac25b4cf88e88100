#include <chrono>
#include <mutex>

#include "wg/state.h"

namespace trelvo {

wg_noise::Tai64n tai64n_now() {
  // A peer refuses an initiation whose timestamp is not newer than the last one it
  // accepted for our key, so every state of this process draws from one sequence.
  static std::mutex mu;
  static std::uint64_t last_s = 0;
  static std::uint32_t last_ns = 0;
  constexpr std::uint64_t kTai64Base = 0x400000000000000aULL;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  std::uint64_t s = kTai64Base + static_cast<std::uint64_t>(secs.count());
  std::uint32_t ns = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
  {
    std::lock_guard lock(mu);
    if (s < last_s || (s == last_s && ns <= last_ns)) {
      s = last_s;
      ns = last_ns + 1;
      if (ns >= 1'000'000'000) {
        ++s;
        ns = 0;
      }
    }
    last_s = s;
    last_ns = ns;
  }
  wg_noise::Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(ns >> (24 - 8 * i));
  return out;
}

}  // namespace trelvo
