#pragma once
// The font files compiled into the executable.
#include <cstddef>
#include <span>
#include <string_view>

namespace trelvo {

struct EmbeddedFont {
  std::string_view name;
  std::span<const unsigned char> data;
};

// "readex-400", "readex-500", "readex-600", "readex-700", "jbmono-700", in that order.
std::span<const EmbeddedFont> embedded_fonts();

}  // namespace trelvo
