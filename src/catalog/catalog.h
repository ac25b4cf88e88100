#pragma once
// The game catalog in user-games.json: games, their processes and route texts per region.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/game.h"
#include "access/network.h"
#include "routes/game_route.h"

namespace trelvo {

struct Catalog {
  std::uint32_t version = 2;
  std::vector<Region> regions;
  std::vector<Game> games;

  static Result<Catalog> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Catalog&) const = default;
};

Catalog builtin_catalog();
Game new_builtin_game(std::string id, std::string name, std::vector<std::string> processes,
                      std::string connect_when);

std::filesystem::path user_games_path();

Status store_save_catalog(const std::filesystem::path& path, const Catalog& catalog);
// As the file stands: absent when missing, unreadable or unparsable (the last one logged).
std::optional<Catalog> store_load_catalog(const std::filesystem::path& path);

// Writes user-games.json in the home folder; logs nothing.
Status save_user_games(const Catalog& catalog);

// As store_load_catalog, but a file that exists and cannot be used is first moved
// aside (logged), so that a later save cannot destroy the routes it holds.
std::optional<Catalog> read_user_games(const std::filesystem::path& path);

// The stored catalog completed with the built-in regions and games (and migrated),
// or the built-in catalog when there is no usable one. Never fails.
Catalog load_game_catalog(const std::filesystem::path& path);
Catalog load_game_catalog();

struct RegionRoutes {
  std::vector<GameRoute> routes;    // normalised
  std::vector<std::string> errors;  // "{text}: {refusal}", in the order of the texts
};
RegionRoutes game_routes_for_region(const Game& game, std::string_view region_id);

// Equal to one of the game's process names, ignoring the case of A to Z only.
bool game_has_process(const Game& game, std::string_view process_name);

}  // namespace trelvo
