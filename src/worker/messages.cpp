/*
 * Converts the messages between the window and the helper to JSON and back. On the way out,
 * to_worker_line and from_worker_line build a Json tree through the nested serialize functions and
 * flatten it to text; on the way in, deserialize_to_worker_line and deserialize_from_worker parse
 * the text and hand subtrees to the matching readers. A reader stops at its first problem, and the
 * levels above may put the field name in front of the error text. Key and variant names are
 * spelled out separately in writer and reader, so a change to one side needs the same change in
 * the other.
 */
#include "worker/messages.h"

#include <cmath>

namespace trelvo {

namespace {

// JSON has no spelling for NaN or infinity and the readers demand these fields, so a bad number is
// replaced rather than dropped: NaN gives 0.0, while 12.5 stays 12.5.
Json required_float(double d) { return std::isfinite(d) ? Json(d) : Json(0.0); }

// An empty optional becomes null, so its key stays in the object. Floating types go through
// json_float and other types convert directly; the choice is made at compile time for each T.
template <class T>
Json optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) return json_float(*v);
  else return Json(*v);
}

Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json routes_json(const std::vector<GameRoute>& routes) {
  Json a = Json::array();
  for (const auto& r : routes) a.push_back(route_wire_text(r));
  return a;
}

Json relays_json(const std::vector<RelayProfile>& relays) {
  Json a = Json::array();
  for (const auto& p : relays) a.push_back(p.to_json());
  return a;
}

// Builds the form used for variants that carry data: an object with one key, the variant's name.
// tagged("Connecting", "x") gives {"Connecting":"x"}; variants without data are written as a bare
// string instead.
Json tagged(std::string_view name, Json data) {
  Json j = Json::object();
  j[std::string(name)] = std::move(data);
  return j;
}

// Collects into a local vector and moves it to out only after the last element has parsed, so a
// bad route in the middle leaves out as it was. One bad element refuses the whole list; an empty
// array is accepted and empties out.
Status read_routes(const Json& v, std::vector<GameRoute>& out) {
  if (!v.is_array()) return fail("invalid type: " + json_type_name(v) + ", expected a sequence");
  std::vector<GameRoute> routes;
  for (const auto& e : v) {
    std::string text;
    TRELVO_TRY(json_read(e, text));
    auto r = parse_wire_route(text);
    if (!r) return fail(r.error());
    routes.push_back(*r);
  }
  out = std::move(routes);
  return {};
}

// Passes success through and puts the field name in front of a failure, for values read by a
// helper that does not know which field it is reading. A bad route in Connect then reads "field
// `routes`: invalid IPv4 network ...".
Status named(std::string_view key, Status s) {
  if (s) return s;
  return fail("field `" + std::string(key) + "`: " + s.error().message);
}

// Checks arrays only: anything else passes and is left to the JsonRecord::open call that follows.
// An array of 3 given for Connect fails with "invalid length 3, expected struct variant
// Cmd::Connect with 5 elements".
Status exact_array_length(const Json& v, std::size_t n, std::string_view expected) {
  if (v.is_array() && v.size() != n)
    return fail("invalid length " + std::to_string(v.size()) + ", expected " + std::string(expected) + " with " +
                std::to_string(n) + " elements");
  return {};
}

// The 5 must equal the number of keys given to JsonRecord::open, and those keys must match the
// body that serialize_cmd writes. A new field has to be added in all three places.
Result<Cmd::Connect> read_connect(const Json& v) {
  constexpr std::string_view what = "struct variant Cmd::Connect";
  TRELVO_TRY(exact_array_length(v, 5, what));
  auto rec = JsonRecord::open(v, {"game", "region", "relays", "routes", "limits"}, what);
  if (!rec) return fail(rec.error());
  Cmd::Connect c;
  TRELVO_TRY(rec->required("game", c.game));
  TRELVO_TRY(rec->required("region", c.region));
  TRELVO_TRY(rec->required("relays", c.relays));
  // Routes need parse_wire_route on each element, so the field is looked up by hand, with its own
  // error when it is missing, instead of going through required.
  const Json* routes = rec->find("routes");
  if (!routes) return fail("missing field `routes`");
  TRELVO_TRY(named("routes", read_routes(*routes, c.routes)));
  TRELVO_TRY(rec->required("limits", c.limits));
  return c;
}

Result<Cmd::TestRoutes> read_test_routes(const Json& v) {
  constexpr std::string_view what = "struct variant Cmd::TestRoutes";
  TRELVO_TRY(exact_array_length(v, 1, what));
  auto rec = JsonRecord::open(v, {"relays"}, what);
  if (!rec) return fail(rec.error());
  Cmd::TestRoutes t;
  TRELVO_TRY(rec->required("relays", t.relays));
  return t;
}

Result<ToWorker::Hello> read_hello(const Json& v) {
  constexpr std::string_view what = "struct variant ToWorker::Hello";
  TRELVO_TRY(exact_array_length(v, 1, what));
  auto rec = JsonRecord::open(v, {"token"}, what);
  if (!rec) return fail(rec.error());
  ToWorker::Hello h;
  TRELVO_TRY(rec->required("token", h.token));
  return h;
}

// Finds which entry of specs the value names and returns its position, which the callers switch
// on. The variant itself goes to out, because the callers still need its data for the entries
// marked true. Both failures, an unreadable variant and a name not in specs, get the same "variant
// identifier: " prefix.
Result<std::size_t> variant_of(const Json& v, const std::vector<JsonVariantSpec>& specs, JsonVariant& out) {
  auto var = json_variant(v);
  if (!var) return fail("variant identifier: " + var.error().message);
  out = *var;
  auto index = json_variant_index(out, specs);
  if (!index) return fail("variant identifier: " + index.error().message);
  return *index;
}

// Reads the [first, second] pairs that serialize_engine_state writes, where an empty second value
// is null, as in [12.5,null]. Unlike read_routes this fills out directly, so after a failure it
// may hold only the first entries; the caller drops its whole EngineState in that case.
Status read_history(const Json& v, std::vector<std::pair<double, std::optional<double>>>& out) {
  if (!v.is_array()) return fail("invalid type: " + json_type_name(v) + ", expected a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& pair : v) {
    if (!pair.is_array() || pair.size() != 2) return fail("each entry must be an array of two values");
    double first = 0;
    std::optional<double> second;
    TRELVO_TRY(json_read(pair[0], first));
    TRELVO_TRY(json_read(pair[1], second));
    out.emplace_back(first, second);
  }
  return {};
}

}  // namespace

std::string route_wire_text(const GameRoute& r) { return ipv4_text(r.addr) + "/" + std::to_string(r.prefix); }

Result<GameRoute> parse_wire_route(std::string_view text) {
  auto bad = [&] { return fail("invalid IPv4 network `" + std::string(text) + "`, expected a.b.c.d/n"); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto addr = parse_ipv4(text.substr(0, slash));
  std::string_view prefix = text.substr(slash + 1);
  // At most two characters are let through, so the loop below cannot exceed 99 and n cannot
  // overflow. An empty prefix must be caught here, since the loop would skip it and leave n at 0,
  // which is a valid prefix length.
  if (!addr || prefix.empty() || prefix.size() > 2) return bad();
  unsigned n = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return bad();
    // Adds one decimal digit: for "24", n goes from 0 to 2 and then to 2 * 10 + 4 = 24.
    n = n * 10 + unsigned(c - '0');
  }
  // Two digits can still reach 99, while an IPv4 prefix ends at 32. This check also makes the
  // narrowing to uint8_t below lossless.
  if (n > 32) return bad();
  return GameRoute{*addr, std::uint8_t(n)};
}

// All three limits use required_float, so an infinite limit arrives as 0. Infinity therefore
// cannot be used to mean "no limit" across the pipe.
Json serialize_stability_limits_wire(const StabilityLimits& l) {
  Json j = Json::object();
  j["max_loss_pct"] = required_float(l.max_loss_pct);
  j["max_p95_ms"] = required_float(l.max_p95_ms);
  j["max_jitter_ms"] = required_float(l.max_jitter_ms);
  return j;
}

// The lambda states its return type because std::visit needs the same type from every alternative,
// and some branches return a string literal. The last branch takes whatever is not named above it,
// so a new alternative without its own branch would compile and be sent as "Quit".
Json serialize_cmd(const Cmd& c) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Cmd::Connect>) {
          Json body = Json::object();
          body["game"] = v.game;
          body["region"] = v.region;
          body["relays"] = relays_json(v.relays);
          body["routes"] = routes_json(v.routes);
          body["limits"] = serialize_stability_limits_wire(v.limits);
          return tagged("Connect", std::move(body));
        } else if constexpr (std::is_same_v<T, Cmd::Disconnect>) {
          return "Disconnect";
        } else if constexpr (std::is_same_v<T, Cmd::AddRoutes>) {
          // The array itself is the variant's data, with no object around it, unlike TestRoutes
          // below. The reader relies on this and passes the data straight to read_routes.
          return tagged("AddRoutes", routes_json(v.routes));
        } else if constexpr (std::is_same_v<T, Cmd::TestRoutes>) {
          Json body = Json::object();
          body["relays"] = relays_json(v.relays);
          return tagged("TestRoutes", std::move(body));
        } else {
          return "Quit";
        }
      },
      c.value);
}

// An engine command is nested in a second variant, giving {"Engine":"Quit"} or
// {"Engine":{"Connect":{...}}}. As in serialize_cmd, the last branch catches everything not named
// before it, here as "StopDiscovery".
Json serialize_to_worker(const ToWorker& m) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ToWorker::Hello>) {
          Json body = Json::object();
          body["token"] = v.token;
          return tagged("Hello", std::move(body));
        } else if constexpr (std::is_same_v<T, ToWorker::Engine>) {
          return tagged("Engine", serialize_cmd(v.cmd));
        } else if constexpr (std::is_same_v<T, ToWorker::SetPids>) {
          return tagged("SetPids", Json(v.pids));
        } else if constexpr (std::is_same_v<T, ToWorker::StartDiscovery>) {
          return "StartDiscovery";
        } else {
          return "StopDiscovery";
        }
      },
      m.value);
}

// Only Connecting carries data, its progress text. The return after the switch covers a kind that
// is none of the named values.
Json serialize_engine_status(const EngineStatus& s) {
  switch (s.kind) {
    case EngineStatus::Kind::Off: return "Off";
    case EngineStatus::Kind::Connecting: return tagged("Connecting", s.progress);
    case EngineStatus::Kind::Active: return "Active";
    case EngineStatus::Kind::Disconnecting: return "Disconnecting";
  }
  return "Off";
}

Json serialize_probe_stats(const ProbeStats& s) {
  Json j = Json::object();
  j["sent"] = s.sent;
  j["received"] = s.received;
  j["median_ms"] = required_float(s.median_ms);
  j["p95_ms"] = required_float(s.p95_ms);
  j["jitter_ms"] = required_float(s.jitter_ms);
  j["loss_pct"] = required_float(s.loss_pct);
  return j;
}

Json serialize_route_test(const RouteTest& t) {
  Json j = Json::object();
  j["label"] = t.label;
  j["region"] = t.region;
  j["endpoint"] = t.endpoint;
  // A test without stats is written with an explicit null, which deserialize_route_test reads back
  // as an empty stats.
  j["stats"] = t.stats ? serialize_probe_stats(*t.stats) : Json(nullptr);
  j["handshake_ms"] = optional_value(t.handshake_ms);
  j["error"] = optional_value(t.error);
  return j;
}

// Writes every key that deserialize_engine_state lists. Optional values keep their key and go as
// null when empty, so the set of keys does not depend on the session's state.
Json serialize_engine_state(const EngineState& s) {
  Json history = Json::array();
  for (const auto& [rtt, second] : s.history) history.push_back(Json::array({required_float(rtt), optional_value(second)}));
  Json tests = Json::array();
  for (const auto& t : s.tests) tests.push_back(serialize_route_test(t));
  Json j = Json::object();
  j["status"] = serialize_engine_status(s.status);
  j["message"] = s.message;
  j["game"] = s.game;
  j["region"] = s.region;
  j["relay_label"] = s.relay_label;
  j["relay_endpoint"] = s.relay_endpoint;
  j["backups"] = strings(s.backups);
  j["routes"] = strings(s.routes);
  j["history"] = std::move(history);
  j["live"] = serialize_probe_stats(s.live);
  j["handshake_age_s"] = optional_value(s.handshake_age_s);
  j["handshake_rtt_ms"] = optional_value(s.handshake_rtt_ms);
  j["game_tx_pps"] = required_float(s.game_tx_pps);
  j["game_rx_pps"] = required_float(s.game_rx_pps);
  j["game_tx_total"] = s.game_tx_total;
  j["game_rx_total"] = s.game_rx_total;
  j["down_loss_pct"] = optional_value(s.down_loss_pct);
  j["down_packets_30s"] = s.down_packets_30s;
  j["down_lost_total"] = s.down_lost_total;
  j["down_packets_total"] = s.down_packets_total;
  j["route_install_ms"] = optional_value(s.route_install_ms);
  j["connected_at"] = optional_value(s.connected_at);
  j["failovers"] = s.failovers;
  j["tests"] = std::move(tests);
  j["testing"] = s.testing;
  j["wintun_version"] = optional_value(s.wintun_version);
  j["mtu"] = optional_value(s.mtu);
  j["copies"] = s.copies;
  j["events"] = strings(s.events);
  j["connects"] = s.connects;
  return j;
}

// Patches the tree that to_json built rather than writing the flows itself. This relies on to_json
// keeping the flows in the order of s.flows, each an array with the rate at index 2; a change to
// that layout must be followed here.
Json serialize_discovery_snap(const DiscoverySnap& s) {
  Json j = to_json(s);
  // The flow rate is a required number: a non-finite one goes as 0, like every required float.
  for (std::size_t i = 0; i < s.flows.size(); ++i)
    if (!std::isfinite(s.flows[i].pps)) j["flows"][i][2] = 0.0;
  return j;
}

std::string to_worker_line(const ToWorker& m) { return json_compact(serialize_to_worker(m)); }

// Takes the two parts by reference instead of a FromWorker, so the caller need not assemble one.
// The keys are those deserialize_from_worker requires.
std::string from_worker_line(const EngineState& state, const DiscoverySnap& snap) {
  Json j = Json::object();
  j["state"] = serialize_engine_state(state);
  j["discovery"] = serialize_discovery_snap(snap);
  return json_compact(j);
}

Result<Cmd> deserialize_cmd(const Json& v) {
  static const std::vector<JsonVariantSpec> specs = {
      {"Connect", true}, {"Disconnect", false}, {"AddRoutes", true}, {"TestRoutes", true}, {"Quit", false}};
  JsonVariant var;
  auto index = variant_of(v, specs, var);
  if (!index) return fail(index.error());
  switch (*index) {
    case 0: {
      auto c = read_connect(*var.data);
      if (!c) return fail(c.error());
      return Cmd(std::move(*c));
    }
    case 1: return Cmd(Cmd::Disconnect{});
    case 2: {
      Cmd::AddRoutes a;
      TRELVO_TRY(read_routes(*var.data, a.routes));
      return Cmd(std::move(a));
    }
    case 3: {
      auto t = read_test_routes(*var.data);
      if (!t) return fail(t.error());
      return Cmd(std::move(*t));
    }
    default: return Cmd(Cmd::Quit{});
  }
}

// Works like deserialize_cmd, with the same tie between specs and case numbers. For Engine the
// data is itself a variant and goes to deserialize_cmd, whose error comes back without any further
// prefix.
Result<ToWorker> deserialize_to_worker(const Json& v) {
  static const std::vector<JsonVariantSpec> specs = {
      {"Hello", true}, {"Engine", true}, {"SetPids", true}, {"StartDiscovery", false}, {"StopDiscovery", false}};
  JsonVariant var;
  auto index = variant_of(v, specs, var);
  if (!index) return fail(index.error());
  switch (*index) {
    case 0: {
      auto h = read_hello(*var.data);
      if (!h) return fail(h.error());
      return ToWorker(std::move(*h));
    }
    case 1: {
      auto c = deserialize_cmd(*var.data);
      if (!c) return fail(c.error());
      return ToWorker(ToWorker::Engine{std::move(*c)});
    }
    case 2: {
      ToWorker::SetPids p;
      TRELVO_TRY(json_read(*var.data, p.pids));
      return ToWorker(std::move(p));
    }
    case 3: return ToWorker(ToWorker::StartDiscovery{});
    default: return ToWorker(ToWorker::StopDiscovery{});
  }
}

// The parse error is passed on unchanged and may quote the input, which can include a token. The
// helper's session loop passes it through printable_parse_error before logging it.
Result<ToWorker> deserialize_to_worker_line(std::string_view line) {
  auto doc = json_parse(line);
  if (!doc) return fail(doc.error());
  return deserialize_to_worker(*doc);
}

Result<EngineStatus> deserialize_engine_status(const Json& v) {
  static const std::vector<JsonVariantSpec> specs = {
      {"Off", false}, {"Connecting", true}, {"Active", false}, {"Disconnecting", false}};
  JsonVariant var;
  auto index = variant_of(v, specs, var);
  if (!index) return fail(index.error());
  switch (*index) {
    case 0: return EngineStatus::off();
    case 1: {
      std::string text;
      TRELVO_TRY(json_read(*var.data, text));
      return EngineStatus::connecting(std::move(text));
    }
    case 2: return EngineStatus::active();
    default: return EngineStatus::disconnecting();
  }
}

// Errors from here do not say which block of stats was being read; the callers add "field `stats`"
// or "field `live`" in front.
Result<ProbeStats> deserialize_probe_stats(const Json& v) {
  auto rec = JsonRecord::open(v, {"sent", "received", "median_ms", "p95_ms", "jitter_ms", "loss_pct"},
                              "struct ProbeStats");
  if (!rec) return fail(rec.error());
  ProbeStats s;
  TRELVO_TRY(rec->required("sent", s.sent));
  TRELVO_TRY(rec->required("received", s.received));
  TRELVO_TRY(rec->required("median_ms", s.median_ms));
  TRELVO_TRY(rec->required("p95_ms", s.p95_ms));
  TRELVO_TRY(rec->required("jitter_ms", s.jitter_ms));
  TRELVO_TRY(rec->required("loss_pct", s.loss_pct));
  return s;
}

Result<RouteTest> deserialize_route_test(const Json& v) {
  auto rec = JsonRecord::open(v, {"label", "region", "endpoint", "stats", "handshake_ms", "error"}, "struct RouteTest");
  if (!rec) return fail(rec.error());
  RouteTest t;
  TRELVO_TRY(rec->required("label", t.label));
  TRELVO_TRY(rec->required("region", t.region));
  TRELVO_TRY(rec->required("endpoint", t.endpoint));
  // A missing key and a null both leave t.stats empty. Stats that are present but malformed refuse
  // the whole test rather than being dropped.
  if (const Json* stats = rec->find("stats"); stats && !stats->is_null()) {
    auto s = deserialize_probe_stats(*stats);
    if (!s) return fail("field `stats`: " + s.error().message);
    t.stats = *s;
  }
  TRELVO_TRY(rec->optional("handshake_ms", t.handshake_ms));
  TRELVO_TRY(rec->optional("error", t.error));
  return t;
}

// Fills a local state and returns it only when every step has passed, so a caller never gets a
// half-read one. The key list must match serialize_engine_state.
Result<EngineState> deserialize_engine_state(const Json& v) {
  auto rec = JsonRecord::open(
      v,
      {"status", "message", "game", "region", "relay_label", "relay_endpoint", "backups", "routes", "history", "live",
       "handshake_age_s", "handshake_rtt_ms", "game_tx_pps", "game_rx_pps", "game_tx_total", "game_rx_total",
       "down_loss_pct", "down_packets_30s", "down_lost_total", "down_packets_total", "route_install_ms",
       "connected_at", "failovers", "tests", "testing", "wintun_version", "mtu", "copies", "events", "connects"},
      "struct EngineState");
  if (!rec) return fail(rec.error());
  EngineState s;
  // Looks up a field that needs its own reader and turns absence into an error. The result wraps a
  // pointer into the record, which is why its users dereference twice: once for the Result, once
  // for the pointer.
  auto need = [&](std::string_view key) -> Result<const Json*> {
    const Json* f = rec->find(key);
    if (!f) return fail("missing field `" + std::string(key) + "`");
    return f;
  };
  auto status = need("status");
  if (!status) return fail(status.error());
  auto st = deserialize_engine_status(**status);
  if (!st) return fail("field `status`: " + st.error().message);
  s.status = *st;
  TRELVO_TRY(rec->required("message", s.message));
  TRELVO_TRY(rec->required("game", s.game));
  TRELVO_TRY(rec->required("region", s.region));
  TRELVO_TRY(rec->required("relay_label", s.relay_label));
  TRELVO_TRY(rec->required("relay_endpoint", s.relay_endpoint));
  TRELVO_TRY(rec->required("backups", s.backups));
  TRELVO_TRY(rec->required("routes", s.routes));
  auto history = need("history");
  if (!history) return fail(history.error());
  TRELVO_TRY(named("history", read_history(**history, s.history)));
  auto live = need("live");
  if (!live) return fail(live.error());
  auto ls = deserialize_probe_stats(**live);
  if (!ls) return fail("field `live`: " + ls.error().message);
  s.live = *ls;
  TRELVO_TRY(rec->optional("handshake_age_s", s.handshake_age_s));
  TRELVO_TRY(rec->optional("handshake_rtt_ms", s.handshake_rtt_ms));
  TRELVO_TRY(rec->required("game_tx_pps", s.game_tx_pps));
  TRELVO_TRY(rec->required("game_rx_pps", s.game_rx_pps));
  TRELVO_TRY(rec->required("game_tx_total", s.game_tx_total));
  TRELVO_TRY(rec->required("game_rx_total", s.game_rx_total));
  TRELVO_TRY(rec->optional("down_loss_pct", s.down_loss_pct));
  TRELVO_TRY(rec->required("down_packets_30s", s.down_packets_30s));
  TRELVO_TRY(rec->required("down_lost_total", s.down_lost_total));
  TRELVO_TRY(rec->required("down_packets_total", s.down_packets_total));
  TRELVO_TRY(rec->optional("route_install_ms", s.route_install_ms));
  TRELVO_TRY(rec->optional("connected_at", s.connected_at));
  TRELVO_TRY(rec->required("failovers", s.failovers));
  auto tests = need("tests");
  if (!tests) return fail(tests.error());
  // The array check comes before the loop so that an object or a plain value is refused with its
  // type named, not iterated over.
  if (!(*tests)->is_array()) return fail("field `tests`: invalid type: " + json_type_name(**tests) + ", expected a sequence");
  for (const auto& t : **tests) {
    auto one = deserialize_route_test(t);
    // Prefixes add up from the inside out: bad stats in one test give "field `tests`: field
    // `stats`: ...", and deserialize_from_worker puts "field `state`: " before that. The position
    // of the failing test is not reported.
    if (!one) return fail("field `tests`: " + one.error().message);
    s.tests.push_back(std::move(*one));
  }
  TRELVO_TRY(rec->required("testing", s.testing));
  TRELVO_TRY(rec->optional("wintun_version", s.wintun_version));
  TRELVO_TRY(rec->optional("mtu", s.mtu));
  // The writer always sends copies and connects as plain values, yet both are read through
  // optional, unlike the other plain fields of this struct.
  TRELVO_TRY(rec->optional("copies", s.copies));
  TRELVO_TRY(rec->required("events", s.events));
  TRELVO_TRY(rec->optional("connects", s.connects));
  return s;
}

// Reads the state fully before looking at discovery, so when both are bad only the state's error
// is reported. A line counts only as a whole: a bad discovery also discards a state that was read
// correctly.
Result<FromWorker> deserialize_from_worker(std::string_view line) {
  auto doc = json_parse(line);
  if (!doc) return fail(doc.error());
  auto rec = JsonRecord::open(*doc, {"state", "discovery"}, "struct FromWorker");
  if (!rec) return fail(rec.error());
  const Json* state = rec->find("state");
  if (!state) return fail("missing field `state`");
  auto s = deserialize_engine_state(*state);
  if (!s) return fail("field `state`: " + s.error().message);
  const Json* disc = rec->find("discovery");
  if (!disc) return fail("missing field `discovery`");
  auto d = DiscoverySnap::from_json(*disc);
  if (!d) return fail("field `discovery`: " + d.error().message);
  return FromWorker{std::move(*s), std::move(*d)};
}

}  // namespace trelvo
