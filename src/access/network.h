#pragma once
// The relay network document: relays, regions and games; cached as network.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/game.h"
#include "core/json.h"

namespace trelvo {

struct Region {
  std::string id;
  std::string name;

  static Result<Region> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Region&) const = default;
};

struct NetRelay {
  std::string label;
  std::string region;
  std::string endpoint;
  std::string server_public;
  std::string probe_ip;
  std::vector<std::uint16_t> multipath;

  static Result<NetRelay> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const NetRelay&) const = default;
};

struct Network {
  std::uint32_t version = 0;
  std::string updated;
  std::vector<Region> regions;
  std::vector<Game> games;
  std::vector<NetRelay> relays;
  std::string update_url;
  std::string discord_url;

  static Result<Network> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Network&) const = default;
};

// An already parsed value (the service's `network` row).
Result<Network> network_from_value(const Json& value);

// The text form, as in network.json.
Result<Network> deserialize_network(std::string_view text);
std::string serialize_network(const Network& network);

std::filesystem::path network_path();

Status store_save_network(const std::filesystem::path& path, const Network& network);
// Absent when missing, unreadable or unparsable (the last one logged).
std::optional<Network> store_load_network(const std::filesystem::path& path);

// network.json in the home folder; a failed save is logged and otherwise ignored.
void save_network(const Network& network);
std::optional<Network> load_network();

}  // namespace trelvo
