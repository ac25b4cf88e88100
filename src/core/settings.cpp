/*
 * Converts the settings, relay profiles and stability limits to and from JSON. Each type builds
 * its Json in to_json and checks it in from_json, and the free functions add parsing or printing
 * of text around these. Reading stops at the first bad field and returns its error, so no
 * half-filled object comes back. Only old_settings_relays swallows errors.
 */
#include "core/settings.h"

#include "core/store.h"

namespace trelvo {

Json RelayProfile::to_json() const {
  Json j = Json::object();
  j["label"] = label;
  j["region"] = region;
  j["conf"] = conf;
  j["probe_ip"] = probe_ip;
  // Left out when empty; from_json reads it as optional, so a missing key is accepted.
  if (!multipath.empty()) j["multipath"] = multipath;
  return j;
}

Result<RelayProfile> RelayProfile::from_json(const Json& v) {
  // The key order is also the meaning of the array form: `["a","b","c"]` sets label, region and
  // conf and leaves the other two at their defaults. Reordering the list would change how such
  // arrays are read.
  auto rec = JsonRecord::open(v, {"label", "region", "conf", "probe_ip", "multipath"}, "struct RelayProfile");
  if (!rec) return fail(rec.error());
  RelayProfile p;
  TRELVO_TRY(rec->required("label", p.label));
  TRELVO_TRY(rec->required("region", p.region));
  TRELVO_TRY(rec->required("conf", p.conf));
  TRELVO_TRY(rec->optional("probe_ip", p.probe_ip));
  TRELVO_TRY(rec->optional("multipath", p.multipath));
  return p;
}

// The limits must be finite to be read back: json_float writes NaN or infinity as null, which
// required() refuses.
Json StabilityLimits::to_json() const {
  Json j = Json::object();
  j["max_loss_pct"] = json_float(max_loss_pct);
  j["max_p95_ms"] = json_float(max_p95_ms);
  j["max_jitter_ms"] = json_float(max_jitter_ms);
  return j;
}

Result<StabilityLimits> StabilityLimits::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"max_loss_pct", "max_p95_ms", "max_jitter_ms"}, "struct StabilityLimits");
  if (!rec) return fail(rec.error());
  StabilityLimits l;
  TRELVO_TRY(rec->required("max_loss_pct", l.max_loss_pct));
  TRELVO_TRY(rec->required("max_p95_ms", l.max_p95_ms));
  TRELVO_TRY(rec->required("max_jitter_ms", l.max_jitter_ms));
  return l;
}

Json Settings::to_json() const {
  Json j = Json::object();
  // Each profile goes through its own to_json, so its rule for leaving out an empty multipath
  // holds here too.
  Json profiles = Json::array();
  for (const auto& p : relays) profiles.push_back(p.to_json());
  j["relays"] = std::move(profiles);
  j["last_game"] = last_game;
  j["recent_games"] = recent_games;
  j["last_region"] = last_region;
  j["close_to_tray"] = close_to_tray;
  j["auto_discovery"] = auto_discovery;
  j["max_loss_pct"] = json_float(max_loss_pct);
  j["max_p95_ms"] = json_float(max_p95_ms);
  j["max_jitter_ms"] = json_float(max_jitter_ms);
  j["welcome_done"] = welcome_done;
  j["auto_learn"] = auto_learn;
  j["valve_auto_import"] = valve_auto_import;
  j["update_url"] = update_url;
  j["duplicate"] = duplicate;
  return j;
}

// Only an object: every key optional, unknown keys skipped, null nowhere.
Result<Settings> Settings::from_json(const Json& v) {
  // Needed although JsonRecord::open checks the type as well: open would accept an empty array
  // against the empty key list, and every field would silently keep its default.
  if (!v.is_object()) return fail("invalid type: " + json_type_name(v) + ", expected struct Settings");
  // The list can stay empty because find looks up an object's keys by name and uses the list only
  // for arrays.
  auto rec = JsonRecord::open(v, {});
  if (!rec) return fail(rec.error());
  // Starts from the defaults, and a missing key leaves its field untouched, so `{}` gives the same
  // as default_settings().
  Settings s;
  TRELVO_TRY(rec->optional("relays", s.relays));
  TRELVO_TRY(rec->optional("last_game", s.last_game));
  TRELVO_TRY(rec->optional("recent_games", s.recent_games));
  TRELVO_TRY(rec->optional("last_region", s.last_region));
  TRELVO_TRY(rec->optional("close_to_tray", s.close_to_tray));
  TRELVO_TRY(rec->optional("auto_discovery", s.auto_discovery));
  TRELVO_TRY(rec->optional("max_loss_pct", s.max_loss_pct));
  TRELVO_TRY(rec->optional("max_p95_ms", s.max_p95_ms));
  TRELVO_TRY(rec->optional("max_jitter_ms", s.max_jitter_ms));
  TRELVO_TRY(rec->optional("welcome_done", s.welcome_done));
  TRELVO_TRY(rec->optional("auto_learn", s.auto_learn));
  TRELVO_TRY(rec->optional("valve_auto_import", s.valve_auto_import));
  TRELVO_TRY(rec->optional("update_url", s.update_url));
  TRELVO_TRY(rec->optional("duplicate", s.duplicate));
  return s;
}

Settings default_settings() { return Settings{}; }

// Fails with a position for a syntax error, and with the field's name for a value of the wrong
// type.
Result<Settings> deserialize_settings(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return fail(doc.error());
  return Settings::from_json(*doc);
}

std::string serialize_settings(const Settings& s) { return json_pretty(s.to_json()); }

// Filled by position, so the order here has to follow the declaration order of the fields in
// StabilityLimits; a mix-up of same-typed limits would still compile.
StabilityLimits stability_limits(const Settings& s) { return {s.max_loss_pct, s.max_p95_ms, s.max_jitter_ms}; }

Result<RelayProfile> deserialize_relay_profile(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return fail(doc.error());
  return RelayProfile::from_json(*doc);
}

Result<RelayProfile> relay_profile_from_value(const Json& v) { return RelayProfile::from_json(v); }

Json serialize_relay_profile(const RelayProfile& p) { return p.to_json(); }

std::string serialize_relay_profile_compact(const RelayProfile& p) { return json_compact(p.to_json()); }

// All or nothing: the first bad profile fails the whole list.
Result<std::vector<RelayProfile>> relay_profiles_from_value(const Json& v) {
  return json_get<std::vector<RelayProfile>>(v);
}

// Gives an empty list instead of an error when there is no document, it is not an object, or it
// has no "relays". One unreadable profile also empties the list, even if the others are fine, so
// the caller cannot tell these cases apart.
std::vector<RelayProfile> old_settings_relays(const std::optional<Json>& doc) {
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("relays");
  if (it == doc->end()) return {};
  auto profiles = relay_profiles_from_value(*it);
  return profiles ? std::move(*profiles) : std::vector<RelayProfile>{};
}

Json serialize_stability_limits(const StabilityLimits& l) { return l.to_json(); }

Result<StabilityLimits> deserialize_stability_limits(const Json& v) { return StabilityLimits::from_json(v); }

Status store_save_settings(const std::filesystem::path& path, const Settings& s) { return store_save(path, s); }

std::optional<Settings> store_load_settings(const std::filesystem::path& path) { return store_load<Settings>(path); }

}  // namespace trelvo
