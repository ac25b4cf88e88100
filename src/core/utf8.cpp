/*
 * Decodes UTF-8 strictly, one scalar at a time, for trimming, counting, checking and repairing
 * text. decode_at does the work for all of these: it reports a length of at least one even on
 * failure, so the loops that step by it advance and end. Its callers must pass an index below the
 * size of the text.
 */
#include "core/utf8.h"

#include <cstdint>
#include <optional>

namespace trelvo {

namespace {

struct Decoded {
  char32_t cp = 0;
  std::size_t len = 0;  // bytes consumed; on failure the length of the maximal invalid part
  bool ok = false;
};

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// One scalar value at `i`, with the ranges of a well-formed sequence (no surrogates,
// no overlong forms, nothing above U+10FFFF).
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  std::size_t need = 0;
  // These bounds apply to the second byte only. Narrowing them rejects bad forms early: E0 80
  // would be overlong, ED A0 a surrogate, F4 90 above the last code point.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A cut-off sequence fails with the bytes seen so far: E2 82 at the end of the text gives
    // length 2.
    if (i + k >= s.size()) return {0, k, false};
    const unsigned char n = b(k);
    const bool in_range = k == 1 ? (n >= lo && n <= hi) : cont(n);
    if (!in_range) return {0, k, false};
    // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (n & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Start of the scalar that ends just before `end`, when that scalar is well formed.
std::optional<std::size_t> start_of_last(std::string_view s, std::size_t end) {
  std::size_t i = end;
  // A scalar has at most four bytes, so a longer run of continuation bytes cannot be one.
  for (int k = 0; k < 4 && i > 0; ++k) {
    --i;
    if (!cont(static_cast<unsigned char>(s[i]))) {
      Decoded d = decode_at(s, i);
      // The length must reach exactly to `end`; otherwise stray continuation bytes follow the
      // scalar.
      if (d.ok && i + d.len == end) return i;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Decoded d = decode_at(s, begin);
    if (!d.ok || !is_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    auto start = start_of_last(s, end);
    // Malformed bytes stop the trimming and stay in the result.
    if (!start || *start < begin || !is_space(decode_at(s, *start).cp)) break;
    end = *start;
  }
  return s.substr(begin, end - begin);
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_at(s, i).len;
  return n;
}

bool utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (d.ok)
      out.append(s.substr(i, d.len));
    else
      out.append("\xEF\xBF\xBD");
    // A failed sequence is skipped as a whole: E2 82 41 becomes one U+FFFD and then "A".
    i += d.len;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace trelvo
