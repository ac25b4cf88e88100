#pragma once
// The messages on the helper's pipes, in their one compact JSON line form: ToWorker (with
// the engine's Cmd) from the window, FromWorker (the engine state and the discovery
// snapshot) from the helper.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "discovery/snap.h"
#include "engine/cmd.h"
#include "engine/engine_state.h"

namespace trelvo {

struct ToWorker {
  struct Hello {
    std::string token;
    bool operator==(const Hello&) const = default;
  };
  struct Engine {
    Cmd cmd;
    bool operator==(const Engine&) const = default;
  };
  struct SetPids {
    std::vector<std::uint32_t> pids;
    bool operator==(const SetPids&) const = default;
  };
  struct StartDiscovery {
    bool operator==(const StartDiscovery&) const = default;
  };
  struct StopDiscovery {
    bool operator==(const StopDiscovery&) const = default;
  };
  using Value = std::variant<Hello, Engine, SetPids, StartDiscovery, StopDiscovery>;

  Value value;

  ToWorker() : value(StartDiscovery{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  ToWorker(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const ToWorker&) const = default;
};

struct FromWorker {
  EngineState state;
  DiscoverySnap discovery;
  bool operator==(const FromWorker&) const = default;
};

// A route on the pipe keeps its address as written: "10.0.0.1/24" stays so. Whether a
// route is acceptable is the engine's decision, not the message's.
std::string route_wire_text(const GameRoute& r);
Result<GameRoute> parse_wire_route(std::string_view text);

// Writers: compact JSON values (no spaces), keys in declaration order. A required float
// that is not finite is written as 0, an optional one as null, so one bad sample never
// makes the reader refuse the whole line.
Json serialize_cmd(const Cmd& c);
Json serialize_to_worker(const ToWorker& m);
Json serialize_engine_status(const EngineStatus& s);
Json serialize_probe_stats(const ProbeStats& s);
Json serialize_stability_limits_wire(const StabilityLimits& l);
Json serialize_route_test(const RouteTest& t);
Json serialize_engine_state(const EngineState& s);
Json serialize_discovery_snap(const DiscoverySnap& s);

// The line bodies (without their line feed).
std::string to_worker_line(const ToWorker& m);
std::string from_worker_line(const EngineState& state, const DiscoverySnap& snap);

// Readers: the value or the reason it was refused, naming the item expected.
Result<Cmd> deserialize_cmd(const Json& v);
Result<ToWorker> deserialize_to_worker(const Json& v);
Result<ToWorker> deserialize_to_worker_line(std::string_view line);
Result<EngineStatus> deserialize_engine_status(const Json& v);
Result<ProbeStats> deserialize_probe_stats(const Json& v);
Result<RouteTest> deserialize_route_test(const Json& v);
Result<EngineState> deserialize_engine_state(const Json& v);
Result<FromWorker> deserialize_from_worker(std::string_view line);

}  // namespace trelvo
