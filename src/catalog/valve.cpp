/*
 * Downloads the relay list for an app id and turns it into /32 route texts grouped by region. The
 * reply's body goes to the parser, which hands each entry to add_pop; that places it by its
 * coordinates and gathers its addresses in per-region sets. Malformed entries and relays are
 * skipped, so a reply that parses and has a server list fails only when no usable address is left.
 */
#include "catalog/valve.h"

#include <fmt/format.h>

#include <set>

#include "core/https.h"
#include "core/json.h"
#include "routes/game_route.h"

namespace trelvo {

// x is longitude and y latitude, in degrees. The first matching rule wins, so the order matters:
// (35, 38) also fits the "eu-central" rule but is caught by "me" before it, while (8.7, 50.1)
// passes down to "eu-central".
std::string region_for_geo(double x, double y) {
  if (x > 100 && y < -10) return "oce";
  if (x < -30 && y < 12) return "sa";
  if (x < -30 && x < -100) return "na-west";
  if (x < -30) return "na-east";
  if (x < 60 && y < 0) return "af";
  if (x >= 30 && x < 62 && y <= 40.5) return "me";
  if (x < 8 && y > 35) return "eu-west";
  if (y > 35 && x < 45) return "eu-central";
  return "asia";
}

namespace {

void add_pop(const Json& pop, std::map<std::string, std::set<std::uint32_t>>& found) {
  if (!pop.is_object()) return;
  auto relays = pop.find("relays");
  auto geo = pop.find("geo");
  // The size test must come before the two elements are indexed, as a const array is not
  // bounds-checked.
  if (relays == pop.end() || !relays->is_array() || geo == pop.end() || !geo->is_array() || geo->size() < 2 ||
      !(*geo)[0].is_number() || !(*geo)[1].is_number())
    return;
  const std::string region = region_for_geo((*geo)[0].get<double>(), (*geo)[1].get<double>());
  for (const auto& relay : *relays) {
    if (!relay.is_object()) continue;
    auto ip = relay.find("ipv4");
    if (ip == relay.end() || !ip->is_string()) continue;
    auto addr = parse_ipv4(ip->get<std::string>());
    // Addresses the route parser refuses are dropped here, before they can become route texts.
    if (!addr || !parse_route_cidr(ipv4_text(*addr))) continue;
    // The set removes addresses repeated within a region, also across entries.
    found[region].insert(ipv4_to_u32(*addr));
  }
}

}  // namespace

Result<RegionRouteTexts> valve_routes_from_reply(std::string_view body) {
  // Valve's reply is outside input, not one of our documents: read it leniently.
  auto parsed = json_parse(body, [](const std::vector<JsonFrame>&) { return true; });
  if (!parsed) return fail(fmt::format("Valve server list: {}", parsed.error().message));
  const Json reply = std::move(*parsed);
  auto pops = reply.is_object() ? reply.find("pops") : reply.end();
  if (!reply.is_object() || pops == reply.end() || !pops->is_object()) return fail("the response has no server list");
  std::map<std::string, std::set<std::uint32_t>> found;
  for (const auto& pop : *pops) add_pop(pop, found);
  if (found.empty()) return fail("Valve's list had no usable addresses");
  RegionRouteTexts out;
  for (const auto& [region, addrs] : found)
    for (auto a : addrs) out[region].push_back(ipv4_text(ipv4_from_u32(a)) + "/32");
  return out;
}

Result<RegionRouteTexts> request_valve_relay_list(std::uint32_t appid, const ValveSource& source) {
  HttpRequest req;
  req.url = source.base_url + "/ISteamApps/GetSDRConfig/v1/?appid=" + std::to_string(appid);
  req.timeout = std::chrono::seconds(15);
  req.user_agent = "TrelvoHQ";
  req.ca_file = source.ca_file;
  auto reply = https_request(req);
  if (!reply) return fail(fmt::format("Valve server list request failed: {}", reply.error().message));
  if (reply->status >= 400)
    return fail(fmt::format("Valve server list request failed: HTTP status {} for {}", reply->status, req.url));
  return valve_routes_from_reply(reply->body);
}

}  // namespace trelvo
