#pragma once
// Reading the documents that hold games (network.json, user-games.json); their
// text is read with core's read_document_text.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/json.h"

namespace trelvo {

// The strict reader, with one exception: inside the `routes` map of a game in the
// top-level `games` list, a region key that is repeated keeps the last list.
Result<Json> json_parse_games_document(std::string_view text);

}  // namespace trelvo
