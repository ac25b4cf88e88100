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
// The Debian fonts behind them, for monospace text and the scripts Readex Pro lacks:
// "jbmono-400", "dejavu-400", "dejavu-700", "dejavu-mono", "droid-cjk", in that order.
std::span<const EmbeddedFont> extra_fonts();

}  // namespace trelvo
