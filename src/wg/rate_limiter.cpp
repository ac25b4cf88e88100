/*
 * Tells handshake code when it is under load and issues cookies bound to a sender's address. One
 * mutex guards both the counter and the secret, so several tunnel states can share a limiter.
 */
#include <mutex>

#include "wg/crypto.h"
#include "wg/state.h"

namespace trelvo {

struct WgRateLimiter::Inner {
  std::mutex mu;
  std::uint32_t limit;
  std::shared_ptr<const Clock> clock;
  WgTime window_start{};
  std::uint32_t count = 0;
  wg_crypto::Bytes32 secret{};
  std::optional<WgTime> secret_time;
};

WgRateLimiter::WgRateLimiter(std::uint32_t handshakes_per_second, std::shared_ptr<const Clock> clock)
    : in_(std::make_unique<Inner>()) {
  wg_crypto::init_crypto();
  in_->limit = handshakes_per_second;
  in_->clock = clock ? std::move(clock) : system_clock();
  in_->window_start = in_->clock->now();
}

WgRateLimiter::~WgRateLimiter() { wg_crypto::wipe(in_->secret); }

bool WgRateLimiter::count_and_check_load() {
  std::lock_guard lock(in_->mu);
  const WgTime t = in_->clock->now();
  if (t - in_->window_start >= 1s) {
    in_->window_start = t;
    in_->count = 0;
  }
  // With a limit of 10, the first ten calls in a window return false and the eleventh returns
  // true.
  return ++in_->count > in_->limit;
}

std::array<std::uint8_t, 16> WgRateLimiter::cookie_for(std::span<const std::uint8_t> sender_ip) {
  std::lock_guard lock(in_->mu);
  const WgTime t = in_->clock->now();
  // Replacing the secret invalidates every cookie issued under the old one.
  if (!in_->secret_time || t - *in_->secret_time >= kCookieLifetime) {
    wg_crypto::random_bytes(in_->secret);
    in_->secret_time = t;
  }
  return wg_crypto::mac(in_->secret, sender_ip);
}

}  // namespace trelvo
