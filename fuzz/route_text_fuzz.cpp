// Route texts: strict addresses read back exactly; routes come out with clean host
// bits, and the list operations keep their promises.
#include "fuzz_input.h"
#include "routes/game_route.h"

using namespace trelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<GameRoute> routes;
  // Each pass takes at least one byte, as piece() reads its length first, so even empty pieces end
  // the loop. The cap of 64 bounds the pairwise checks below.
  while (!in.empty() && routes.size() < 64) {
    const std::string_view t = fuzz::text(in.piece(64));
    if (auto a = parse_ipv4(t)) fuzz::require(ipv4_text(*a) == t);
    auto r = parse_route_cidr(t);
    if (!r) continue;
    fuzz::require(r->prefix <= 32 && (ipv4_to_u32(r->addr) & ~r->mask()) == 0);
    auto again = parse_route_cidr(ipv4_text(r->addr) + "/" + std::to_string(r->prefix));
    fuzz::require(again && again->addr == r->addr && again->prefix == r->prefix);
    if (auto v = validate_route_entry(r->addr)) fuzz::require(v->prefix == 24 && v->contains_address(ipv4_to_u32(r->addr)));
    routes.push_back(*r);
  }
  const auto normal = normalize_routes(routes);
  // Strictly rising networks also rule out duplicates. Starting at 1 keeps i - 1 valid and skips
  // lists of zero or one route.
  for (std::size_t i = 1; i < normal.size(); ++i)
    fuzz::require(normal[i - 1].network() < normal[i].network() && !normal[i - 1].contains(normal[i]));
  for (const auto& r : routes) {
    bool covered = false;
    for (const auto& n : normal) covered = covered || n.contains(r);
    fuzz::require(covered);
  }
  // Five routes split into two fresh and three installed; a single route leaves fresh empty.
  const std::size_t half = routes.size() / 2;
  std::optional<Ipv4Bytes> relay;
  if (!routes.empty()) relay = routes.front().addr;
  const std::vector<GameRoute> fresh(routes.begin(), routes.begin() + half), installed(routes.begin() + half, routes.end());
  for (const auto& r : drop_covered_routes(fresh, installed, relay)) {
    for (const auto& i : installed) fuzz::require(!i.contains(r));
    // The relay address is that of the first route, so whenever fresh is not empty its own first
    // entry has to be dropped.
    fuzz::require(!r.contains_address(ipv4_to_u32(*relay)));
  }
  return 0;
}
