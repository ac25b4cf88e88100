#pragma once
// One game of the relay network and of the game catalog, with its JSON form.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace trelvo {

std::string default_connect_when();

struct Game {
  std::string id;
  std::string name;
  std::vector<std::string> processes;
  std::string connect_when = default_connect_when();
  std::map<std::string, std::vector<std::string>> routes;  // region id -> route texts, sorted by id
  std::string notes;
  std::optional<std::uint32_t> valve_appid;

  static Result<Game> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Game&) const = default;
};

}  // namespace trelvo
