/*
 * Hands every caller the same shared SystemClock, created on first use.
 */
#include "core/clock.h"

namespace trelvo {

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace trelvo
