/*
 * Tracks seen counters as bits in a ring of 64 words, 4096 bits in all. Callers check first and
 * commit only what came back Fresh.
 */
#include "wg/replay.h"

namespace trelvo {
namespace {
constexpr std::uint64_t kWords = 64;
}

ReplayWindow::Verdict ReplayWindow::check(std::uint64_t counter) const {
  if (counter >= next_) return Verdict::Fresh;
  if (next_ - counter > kSpan) return Verdict::TooOld;
  const std::uint64_t word = (counter / 64) % kWords;
  return (bits_[word] >> (counter % 64)) & 1 ? Verdict::Duplicate : Verdict::Fresh;
}

// With next_ at 130, committing 200 goes from block 2 to block 3, clears word 3, sets next_ to 201
// and sets bit 8.
void ReplayWindow::commit(std::uint64_t counter) {
  if (counter >= next_) {
    // Clear the words between the old newest and the new one; at most the whole ring.
    const std::uint64_t old_block = next_ == 0 ? 0 : (next_ - 1) / 64;
    const std::uint64_t new_block = counter / 64;
    std::uint64_t steps = new_block - old_block;
    if (next_ == 0) steps = kWords;
    if (steps > kWords) steps = kWords;
    for (std::uint64_t i = 1; i <= steps; ++i) bits_[(old_block + i) % kWords] = 0;
    next_ = counter + 1;
  }
  bits_[(counter / 64) % kWords] |= std::uint64_t{1} << (counter % 64);
}

}  // namespace trelvo
