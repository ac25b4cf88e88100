#pragma once
// Full Unicode lower-casing (one character may become several), the same in every locale.
#include <string>
#include <string_view>

namespace trelvo {

// UTF-8 in, UTF-8 out; bytes that are not UTF-8 pass through unchanged.
std::string lower_case(std::string_view utf8);

}  // namespace trelvo
