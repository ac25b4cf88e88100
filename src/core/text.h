#pragma once
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace trelvo {

// "YYYY-MM-DD HH:MM:SS" followed by Z, in UTC, whole seconds.
std::string utc_now_text();
std::string utc_text(std::chrono::system_clock::time_point t);

// Two lower-case hex digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);


}  // namespace trelvo
