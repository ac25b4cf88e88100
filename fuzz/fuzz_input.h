#pragma once
// Reading a fuzzer's bytes as a few choices and pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>

namespace trelvo::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  // A piece of at most `max` bytes, its length given by the next two bytes.
  std::span<const std::uint8_t> piece(std::size_t max = 2048) {
    const std::size_t n = std::min<std::size_t>({u16(), max, rest_.size()});
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  std::span<const std::uint8_t> rest() { return std::exchange(rest_, {}); }

 private:
  std::span<const std::uint8_t> rest_;
};

inline std::string_view text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A property that must hold: a violation is a finding, named on standard error.
inline void require(bool ok, const char* what = "a property") {
  if (ok) return;
  std::fprintf(stderr, "finding: %s does not hold\n", what);
  std::abort();
}

}  // namespace trelvo::fuzz
