#pragma once
// Import of Valve's published relay list for a Steam game: one /32 route text per
// relay address, grouped by the region its point of presence lies in.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/result.h"

namespace trelvo {

inline constexpr std::string_view steam_web_api_base_url = "https://api.steampowered.com";

using RegionRouteTexts = std::map<std::string, std::vector<std::string>>;

// The job's result for the window: the game's id and its route texts or an error text.
struct ValveRelays {
  std::string game;  // the catalog game's id
  Result<RegionRouteTexts> result = RegionRouteTexts{};
};

// Where to ask; tests point it at a local server with their own CA.
struct ValveSource {
  std::string base_url = std::string(steam_web_api_base_url);
  std::string ca_file;
};

std::string region_for_geo(double longitude, double latitude);

// The route texts of one reply body.
Result<RegionRouteTexts> valve_routes_from_reply(std::string_view body);

// Fetches and reads the list (blocking, 15 s at most).
Result<RegionRouteTexts> request_valve_relay_list(std::uint32_t appid, const ValveSource& source = {});

// The job body: runs on its own job thread, posts exactly one message built from
// ValveRelays and ends; a window that has gone is ignored.
template <class Msg>
void fetch_valve_relay_list(const Sender<Msg>& tx, std::string game, std::uint32_t appid,
                            const ValveSource& source = {}) {
  ValveRelays msg{std::move(game), request_valve_relay_list(appid, source)};
  (void)tx.send(Msg(std::move(msg)));
}

}  // namespace trelvo
