#pragma once
// JSON documents on disk: pretty JSON, written atomically, read strictly.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/log.h"
#include "core/result.h"

namespace trelvo {

// Writes through a unique temporary file in the same folder, flush, then rename;
// temporaries of the same document that a crash left behind are removed afterwards.
// The target holds either its old or its complete new content; written files are
// 0600 (handed to the folder's owner when running as root), a missing folder is
// created 0700. On failure the temporary file is removed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Moves an unusable document out of the way, to "<name>.damaged-<UTC stamp>" (with
// -2, -3 ... when that name is taken); gives the name it now has.
Result<std::filesystem::path> store_move_aside(const std::filesystem::path& path);

Status store_save_value(const std::filesystem::path& path, const Json& value);

// Absent for a missing or unreadable file (not logged) or an unparsable one
// (logged "could not parse {}: {}"). The file is never touched by reading.
std::optional<Json> store_load_value(const std::filesystem::path& path);

// The whole content of a regular file; absent when it cannot be read.
std::optional<std::string> store_read_text(const std::filesystem::path& path);

void store_log_parse_error(const std::filesystem::path& path, std::string_view message);

// Typed documents: T has `Json to_json() const` and `static Result<T> from_json(const Json&)`.
template <class T>
Status store_save(const std::filesystem::path& path, const T& doc) {
  return store_save_value(path, doc.to_json());
}

template <class T>
std::optional<T> store_load(const std::filesystem::path& path) {
  auto v = store_load_value(path);
  if (!v) return std::nullopt;
  auto r = T::from_json(*v);
  if (!r) {
    store_log_parse_error(path, r.error().message);
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace trelvo
