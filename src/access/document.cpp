#include "access/document.h"

#include <vector>

namespace trelvo {

namespace {

// The object at top-level `games` -> element -> `routes`.
bool is_game_routes(const std::vector<JsonFrame>& open) {
  return open.size() == 4 && open[3].object && open[3].key_in_parent == "routes" && open[2].object &&
         !open[1].object && open[1].key_in_parent == "games" && open[0].object;
}

}  // namespace

Result<Json> json_parse_games_document(std::string_view text) { return json_parse(text, is_game_routes); }

}  // namespace trelvo
