#pragma once
// The records of one game traffic study and its two reports: JSON and readable text.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace trelvo {

struct FlowStat {
  std::string server;  // dotted IPv4
  std::uint16_t port = 0;
  std::string process;  // empty until known
  std::uint64_t packets_up = 0;
  std::uint64_t packets_down = 0;
  std::uint64_t kbytes = 0;
  double peak_pps = 0;
  std::uint64_t first_seen_s = 0;
  std::uint64_t last_seen_s = 0;
};

struct ServerCheck {
  std::string server;
  std::string ping;
  std::string traceroute;
};

struct StudyReport {
  std::string game;
  std::string started;
  bool game_process_seen = false;
  std::uint64_t match_seconds = 0;
  std::vector<FlowStat> flows;
  std::vector<ServerCheck> checks;
  std::vector<std::string> notes;
};

Json serialize_flow_stat(const FlowStat& f);
Json serialize_server_check(const ServerCheck& c);
Json serialize_study_report(const StudyReport& r);

// Pretty JSON through the store's atomic writer (a fresh temporary name, never a link).
Status store_save_study_report(const std::filesystem::path& path, const StudyReport& r);

std::string study_report_text(const StudyReport& r);

}  // namespace trelvo
