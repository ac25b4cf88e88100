/*
 * Turns the flow table into a snapshot and converts that snapshot to and from JSON. Building first
 * ages the flows, then ranks them by total packets and derives the phase from their rates. The
 * phase and the match servers look at the whole table, while the listed flows and the top servers
 * come from the busiest eight. Reading JSON back stops at the first error, so a caller gets a
 * whole snapshot or a message.
 */
#include "discovery/snap.h"

#include <fmt/format.h>

#include <algorithm>

namespace trelvo {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t max_flows = 8;
constexpr std::size_t max_top_servers = 4;

bool is_web_port(std::uint16_t port) { return port == 80 || port == 443; }

// A rate is recomputed only when a packet arrives, so a flow that stops would keep its last rate;
// after more than 3 s of silence it is set to 0 here. The flow and its packet totals stay until
// expiry.
void zero_silent_rates(FlowTable& table, TimePoint now) {
  for (auto& [_, f] : table.flows)
    if (f.last_seen && now - *f.last_seen > 3s) f.pps = 0;
}

// One flow outside ports 80 and 443 at 15 packets per second or more decides for Match at once. A
// port 443 flow at 40 per second alone gives Lobby, and a table whose rates are all 0 gives Idle.
DiscoveryPhase phase_of(const FlowTable& table) {
  bool traffic = false;
  for (const auto& [_, f] : table.flows) {
    if (f.pps >= 15 && !is_web_port(f.port)) return DiscoveryPhase::Match;
    traffic = traffic || f.pps > 0;
  }
  return traffic ? DiscoveryPhase::Lobby : DiscoveryPhase::Idle;
}

// The pointers lead into the table's map, so they hold only while the table stays locked and their
// flows are not erased. Flows with equal totals keep the map's order.
std::vector<const Flow*> busiest_first(const FlowTable& table) {
  std::vector<const Flow*> out;
  out.reserve(table.flows.size());
  for (const auto& [_, f] : table.flows) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(), [](const Flow* a, const Flow* b) { return a->packets() > b->packets(); });
  return out;
}

}  // namespace

std::string_view phase_name(DiscoveryPhase p) {
  switch (p) {
    case DiscoveryPhase::Idle: return "Idle";
    case DiscoveryPhase::Lobby: return "Lobby";
    case DiscoveryPhase::Match: return "Match";
  }
  return "Idle";
}

// Busiest first: the window pings the first one.
std::vector<Ipv4> collect_match_servers(const FlowTable& table) {
  std::vector<Ipv4> out;
  // Both directions count together: 120 sent and 80 received make 200, which is enough, while 199
  // is not.
  for (const Flow* f : busiest_first(table))
    if (f->packets() > 199 && !is_web_port(f->port)) out.push_back(f->server);
  return out;
}

std::vector<Ipv4> collect_top_servers(const std::vector<const Flow*>& busiest) {
  std::vector<Ipv4> out;
  for (const Flow* f : busiest) {
    // Web flows don't use up the four places, but they do take places in the list passed in: with
    // six web flows among eight, two servers come out.
    if (out.size() == max_top_servers) break;
    if (!is_web_port(f->port)) out.push_back(f->server);
  }
  return out;
}

DiscoverySnap build_discovery_snap_locked(FlowTable& table, bool running, std::optional<std::string> error,
                                          TimePoint now) {
  // Both ageing steps come before the ranking: expiry erases map entries, which would leave
  // pointers in `busiest` dangling, and the phase must not see the rates of flows that have gone
  // silent.
  expire_idle_flows(table, now);
  zero_silent_rates(table, now);
  auto busiest = busiest_first(table);
  DiscoverySnap s;
  s.running = running;
  s.error = std::move(error);
  s.phase = phase_of(table);
  for (std::size_t i = 0; i < busiest.size() && i < max_flows; ++i)
    s.flows.push_back({busiest[i]->server, busiest[i]->port, busiest[i]->pps});
  busiest.resize(std::min(busiest.size(), max_flows));
  s.match_servers = collect_match_servers(table);
  s.top_servers = collect_top_servers(busiest);
  return s;
}

DiscoverySnap build_discovery_snap(SharedFlowTable& shared, bool running, std::optional<std::string> error,
                                   TimePoint now) {
  std::lock_guard lock(shared.mutex);
  return build_discovery_snap_locked(shared.table, running, std::move(error), now);
}

// ---- JSON form ----------------------------------------------------------------

Json to_json(const DiscoverySnap& s) {
  Json flows = Json::array();
  for (const auto& f : s.flows) flows.push_back(Json::array({f.server.text(), f.port, json_float(f.pps)}));
  auto addrs = [](const std::vector<Ipv4>& v) {
    Json a = Json::array();
    for (Ipv4 x : v) a.push_back(x.text());
    return a;
  };
  Json j = Json::object();
  j["running"] = s.running;
  j["error"] = s.error ? Json(*s.error) : Json(nullptr);
  j["phase"] = std::string(phase_name(s.phase));
  j["flows"] = std::move(flows);
  j["match_servers"] = addrs(s.match_servers);
  j["top_servers"] = addrs(s.top_servers);
  return j;
}

namespace {

Result<Ipv4> read_ipv4(const Json& v) {
  std::string text;
  TRELVO_TRY(json_read(v, text));
  auto a = Ipv4::parse(text);
  if (!a) return fail("invalid IPv4 address: " + text);
  return *a;
}

Status read_addrs(const JsonRecord& rec, std::string_view key, std::vector<Ipv4>& out) {
  std::vector<std::string> texts;
  TRELVO_TRY(rec.required(key, texts));
  for (const auto& t : texts) {
    auto a = Ipv4::parse(t);
    if (!a) return fail(fmt::format("field `{}`: invalid IPv4 address: {}", key, t));
    out.push_back(*a);
  }
  return {};
}

Result<SnapFlow> read_flow(const Json& v) {
  if (!v.is_array() || v.size() != 3) return fail("field `flows`: each flow must be [address, port, pps]");
  SnapFlow f;
  auto addr = read_ipv4(v[0]);
  if (!addr) return fail("field `flows`: " + addr.error().message);
  f.server = *addr;
  auto port = json_read(v[1], f.port);
  if (!port) return fail("field `flows`: " + port.error().message);
  auto pps = json_read(v[2], f.pps);
  if (!pps) return fail("field `flows`: " + pps.error().message);
  return f;
}

Result<DiscoveryPhase> read_phase(const JsonRecord& rec) {
  const Json* v = rec.find("phase");
  if (!v) return fail("missing field `phase`");
  auto var = json_variant(*v);
  // The phase must be a bare name; a variant that carries data is refused.
  if (!var || var->data) return fail("field `phase`: expected Idle, Lobby or Match");
  for (auto p : {DiscoveryPhase::Idle, DiscoveryPhase::Lobby, DiscoveryPhase::Match})
    if (var->name == phase_name(p)) return p;
  return fail("field `phase`: unknown variant `" + var->name + "`, expected Idle, Lobby or Match");
}

}  // namespace

Result<DiscoverySnap> DiscoverySnap::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"running", "error", "phase", "flows", "match_servers", "top_servers"});
  if (!rec) return fail(rec.error());
  DiscoverySnap s;
  TRELVO_TRY(rec->required("running", s.running));
  TRELVO_TRY(rec->optional("error", s.error));
  auto phase = read_phase(*rec);
  if (!phase) return fail(phase.error());
  s.phase = *phase;
  const Json* flows = rec->find("flows");
  if (!flows) return fail("missing field `flows`");
  if (!flows->is_array()) return fail("field `flows`: invalid type: " + json_type_name(*flows) + ", expected a sequence");
  for (const auto& f : *flows) {
    auto one = read_flow(f);
    if (!one) return fail(one.error());
    s.flows.push_back(*one);
  }
  TRELVO_TRY(read_addrs(*rec, "match_servers", s.match_servers));
  TRELVO_TRY(read_addrs(*rec, "top_servers", s.top_servers));
  return s;
}

}  // namespace trelvo
