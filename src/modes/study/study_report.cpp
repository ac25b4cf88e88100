/*
 * Turns a finished study into its two reports, JSON for programs and aligned text for people. The
 * JSON side builds one object per flow and server check, nests them in the report's object and
 * hands that to the store; the text side formats the same records straight into a string. Neither
 * sorts or filters, so the order is the caller's.
 */
#include "modes/study/study_report.h"

#include <fmt/format.h>

#include <cmath>

#include "core/store.h"

namespace trelvo {

Json serialize_flow_stat(const FlowStat& f) {
  Json j = Json::object();
  j["server"] = f.server;
  j["port"] = f.port;
  j["process"] = f.process;
  j["packets_up"] = f.packets_up;
  j["packets_down"] = f.packets_down;
  j["kbytes"] = f.kbytes;
  j["peak_pps"] = json_float(f.peak_pps);
  j["first_seen_s"] = f.first_seen_s;
  j["last_seen_s"] = f.last_seen_s;
  return j;
}

Json serialize_server_check(const ServerCheck& c) {
  Json j = Json::object();
  j["server"] = c.server;
  j["ping"] = c.ping;
  j["traceroute"] = c.traceroute;
  return j;
}

Json serialize_study_report(const StudyReport& r) {
  // Created as arrays up front, so a study without flows, checks or notes still writes empty lists
  // under those keys.
  Json flows = Json::array();
  for (const auto& f : r.flows) flows.push_back(serialize_flow_stat(f));
  Json checks = Json::array();
  for (const auto& c : r.checks) checks.push_back(serialize_server_check(c));
  Json notes = Json::array();
  for (const auto& n : r.notes) notes.push_back(n);
  Json j = Json::object();
  j["game"] = r.game;
  j["started"] = r.started;
  j["game_process_seen"] = r.game_process_seen;
  j["match_seconds"] = r.match_seconds;
  j["flows"] = std::move(flows);
  j["checks"] = std::move(checks);
  j["notes"] = std::move(notes);
  return j;
}

Status store_save_study_report(const std::filesystem::path& path, const StudyReport& r) {
  return store_save_value(path, serialize_study_report(r));
}

std::string study_report_text(const StudyReport& r) {
  std::string out = fmt::format("Trelvo study: {} ({})\n", r.game, r.started);
  out += fmt::format("game process seen: {}, match length: {} s\n", r.game_process_seen ? "true" : "false",
                     r.match_seconds);
  out += "\nFLOWS (busiest first)\n";
  for (const auto& f : r.flows) {
    out += fmt::format("  {:>15}:{:<5} {:<26} up {:>6} down {:>6} pkts  {:>6} KB  peak {:>5.0f} pps  seen {}-{} s\n",
                       f.server, f.port, f.process, f.packets_up, f.packets_down, f.kbytes, std::round(f.peak_pps),
                       f.first_seen_s, f.last_seen_s);
  }
  for (const auto& c : r.checks) out += fmt::format("\nSERVER {}\nping: {}\n{}\n", c.server, c.ping, c.traceroute);
  for (const auto& n : r.notes) out += fmt::format("\nNOTE: {}\n", n);
  return out;
}

}  // namespace trelvo
