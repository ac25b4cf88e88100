/*
 * Lower-cases UTF-8 text with an ICU case map opened for each call, returning the input unchanged
 * if ICU fails.
 */
#include "ui/lower_case.h"

#include <unicode/ucasemap.h>

#include <memory>

namespace trelvo {

std::string lower_case(std::string_view utf8) {
  if (utf8.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no process-wide locale, and no language's special rules.
  std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status), ucasemap_close);
  if (U_FAILURE(status)) return std::string(utf8);
  // Lower-casing can lengthen text: U+0130 grows from two bytes to three.
  std::string out(utf8.size() + 8, '\0');
  for (int pass = 0; pass < 2; ++pass) {
    // ICU does nothing when handed a failed status, so the overflow must be cleared before the
    // retry.
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                     static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed, so the second pass fits.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(utf8);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(utf8);
}

}  // namespace trelvo
