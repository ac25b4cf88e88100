#pragma once
// The few Unicode rules the program's texts need: trimming typed fields and repairing link values.
#include <cstddef>
#include <string>
#include <string_view>

namespace trelvo {

// Drops Unicode white space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
// The result is a view into `text`.
std::string_view trim_unicode(std::string_view text);

// Number of Unicode scalar values; an invalid byte counts as one.
std::size_t utf8_length(std::string_view text);

bool utf8_valid(std::string_view bytes);

// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Only A to Z change; the server and link texts compared here are ASCII words.
std::string ascii_lower(std::string_view text);

}  // namespace trelvo
