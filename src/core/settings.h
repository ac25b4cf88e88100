#pragma once
// The user settings document "user-settings.json", the relay profile it holds, and
// the stability limits a relay must meet. Settings carry relay configurations with
// the device's private key, so the document is written 0600 like every document.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace trelvo {

struct RelayProfile {
  std::string label;
  std::string region;
  std::string conf;      // WireGuard client configuration text (see wg_conf.h)
  std::string probe_ip;  // empty or not IPv4: the tunnel gateway is pinged
  std::vector<std::uint16_t> multipath;  // relay ports; empty: one plain path

  Json to_json() const;
  static Result<RelayProfile> from_json(const Json& v);
  bool operator==(const RelayProfile&) const = default;
};

struct StabilityLimits {
  double max_loss_pct = 20.0;
  double max_p95_ms = 250.0;
  double max_jitter_ms = 30.0;

  Json to_json() const;
  static Result<StabilityLimits> from_json(const Json& v);  // all three keys required
  bool operator==(const StabilityLimits&) const = default;
};

struct Settings {
  std::vector<RelayProfile> relays;
  std::string last_game = "cs2";
  std::vector<std::string> recent_games;
  std::string last_region = "eu-west";
  bool close_to_tray = true;
  bool auto_discovery = true;
  double max_loss_pct = 20.0;
  double max_p95_ms = 250.0;
  double max_jitter_ms = 30.0;
  bool welcome_done = false;
  bool auto_learn = true;
  bool valve_auto_import = true;
  std::string update_url;
  bool duplicate = true;

  Json to_json() const;
  static Result<Settings> from_json(const Json& v);
  bool operator==(const Settings&) const = default;
};

Settings default_settings();
Result<Settings> deserialize_settings(std::string_view text);
std::string serialize_settings(const Settings& s);  // pretty, as stored
StabilityLimits stability_limits(const Settings& s);

Result<RelayProfile> deserialize_relay_profile(std::string_view text);
Result<RelayProfile> relay_profile_from_value(const Json& v);
Json serialize_relay_profile(const RelayProfile& p);
std::string serialize_relay_profile_compact(const RelayProfile& p);  // pipe form
// Every element or an error; never a partial list.
Result<std::vector<RelayProfile>> relay_profiles_from_value(const Json& v);
// The `relays` of the older "settings.json" document: empty when the document is
// absent, not an object, has no `relays`, or any profile in it is invalid.
std::vector<RelayProfile> old_settings_relays(const std::optional<Json>& doc);

Json serialize_stability_limits(const StabilityLimits& l);
Result<StabilityLimits> deserialize_stability_limits(const Json& v);

Status store_save_settings(const std::filesystem::path& path, const Settings& s);
std::optional<Settings> store_load_settings(const std::filesystem::path& path);

}  // namespace trelvo
