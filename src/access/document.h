#pragma once
// Reading the documents that hold games (network.json, user-games.json).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace trelvo {

// The strict reader, with one exception: inside the `routes` map of a game in the
// top-level `games` list, a region key that is repeated keeps the last list.
Result<Json> json_parse_games_document(std::string_view text);

struct DocumentText {
  enum class State { Missing, Unreadable, Read } state = State::Missing;
  std::string text;
  int error = 0;  // errno when unreadable
};

// The whole file, or why there is none.
DocumentText read_document_text(const std::filesystem::path& path);

}  // namespace trelvo
