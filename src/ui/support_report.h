#pragma once
// The plain-text diagnostics report behind "Copy support info". Built from copies only, so it
// can be checked line by line; keys, tokens and passwords never reach it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "engine/engine_state.h"
#include "platform/sys.h"

namespace trelvo {

inline constexpr std::size_t kSupportLogLines = 60;

struct SupportReportInput {
  std::string now_text;           // utc_now_text()
  bool elevated = false;          // the engine link runs in an elevated window
  bool worker_connected = false;  // the link holds a worker connection whose connected flag is set
  EngineState state;
  std::vector<AdapterInfo> adapters;           // first listing: the "adapters:" block
  std::vector<AdapterInfo> conflict_adapters;  // looked at for "conflicting adapters:"
  std::optional<std::pair<std::uint32_t, std::string>> game_process;
  std::uint64_t game_udp_endpoints = 0;
  std::vector<RelayProfile> relays;
  std::vector<std::string> log_lines;  // the newest lines, oldest first
  // Texts that must not appear (session tokens, typed passwords); the relays' keys are added
  // by the report itself.
  std::vector<std::string> secrets;
};

// Fills the parts read from the system at the moment of the click: the time, both adapter
// listings and the newest log lines.
void collect_system_inputs(SupportReportInput& in);

std::string build_support_report(const SupportReportInput& in);

// One log line with every secret text, every WireGuard key and every bearer token replaced
// by "[removed]".
std::string redact_log_line(std::string line, const std::vector<std::string>& secrets);
// The PrivateKey and PresharedKey values written in a client configuration text.
std::vector<std::string> conf_secret_values(const std::string& conf);

}  // namespace trelvo
