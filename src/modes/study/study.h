#pragma once
// The game traffic study: which servers one game's processes exchange UDP datagrams with,
// then a route trace and echoes to the busiest of them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/game.h"
#include "discovery/flow.h"
#include "modes/study/study_report.h"
#include "platform/net.h"

namespace trelvo {

inline constexpr const char* kStudySession = "TrelvoStudy";

struct StudyOptions {
  std::string game_id = "lol";
  std::uint64_t minutes = 60;
  bool quiet = false;
};

StudyOptions parse_study_args(const std::vector<std::string>& args);

// Report files are named after the id, and the process runs as root: only these letters.
bool valid_study_game_id(std::string_view id);

// The catalog's game of that id; none after logging why it cannot be studied (an unknown
// id, or one unfit to name the report files), which ends the study with 2.
std::optional<Game> study_game(const StudyOptions& opt);

// The game's processes, then the client processes that belong to the id.
std::vector<std::string> study_watch_list(const Game& game, std::string_view game_id);

using StudyFlowKey = std::pair<Ipv4, std::uint16_t>;
using StudyFlows = std::map<StudyFlowKey, FlowStat>;

// One pass over the discovery's flows (the caller holds the table's lock).
void study_flow_pass(StudyFlows& flows, const FlowTable& table, const std::map<std::uint32_t, std::string>& processes,
                     TimePoint start, TimePoint now);

// Busiest first; equal sums keep the table's order.
std::vector<FlowStat> busiest_flows(const StudyFlows& flows);

// At most four distinct addresses of flows off ports 80 and 443 with 50 datagrams or more.
std::vector<Ipv4> choose_study_servers(const std::vector<FlowStat>& busiest);

// The route tracer's output for one address, or the reason it did not start.
std::pair<Ipv4, std::string> run_traceroute(Ipv4 server);

}  // namespace trelvo
