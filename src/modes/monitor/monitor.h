#pragma once
// The latency monitor: once a minute, TCP connection times to cloud regions and ICMP echoes
// to chosen targets, appended to monitor.csv.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "probe/stats.h"

namespace trelvo {

struct MonitorRegion {
  const char* label;
  const char* host;  // measured at TCP port 443
};

// The regions' public endpoints (a build setting: change them here).
inline constexpr std::array<MonitorRegion, 11> kMonitorRegions = {{
    {"oracle-amsterdam", "objectstorage.eu-amsterdam-1.oraclecloud.com"},
    {"oracle-frankfurt", "objectstorage.eu-frankfurt-1.oraclecloud.com"},
    {"oracle-paris", "objectstorage.eu-paris-1.oraclecloud.com"},
    {"oracle-marseille", "objectstorage.eu-marseille-1.oraclecloud.com"},
    {"oracle-madrid", "objectstorage.eu-madrid-1.oraclecloud.com"},
    {"oracle-milan", "objectstorage.eu-milan-1.oraclecloud.com"},
    {"oracle-london", "objectstorage.uk-london-1.oraclecloud.com"},
    {"aws-paris", "ec2.eu-west-3.amazonaws.com"},
    {"aws-spain", "ec2.eu-south-2.amazonaws.com"},
    {"aws-milan", "ec2.eu-south-1.amazonaws.com"},
    {"aws-frankfurt", "ec2.eu-central-1.amazonaws.com"},
}};

inline constexpr const char* kMonitorHeader = "local_time,target,kind,median_ms,p95_ms,max_ms,jitter_ms,loss_pct";

// Test setting: the cycle length in seconds instead of 60, so a test can run two cycles.
inline constexpr const char* kMonitorCycleTestSetting = "TRELVOHQ_TEST_MONITOR_SECONDS";

struct MonitorTarget {
  std::string name;
  Ipv4 addr;
};

struct MonitorOptions {
  double hours = 14;
  std::vector<MonitorTarget> targets;
};

struct MonitorRow {
  std::string target;
  std::string kind;  // "tcp" or "icmp"
  std::optional<ProbeStats> stats;
};

MonitorOptions parse_monitor_args(const std::vector<std::string>& args);

// The shortest decimal text that reads back as the same number, never with an exponent.
std::string format_monitor_hours(double hours);

// One line of monitor.csv with its line feed.
std::string format_monitor_row(std::string_view local_time, const MonitorRow& row);

// A CSV field: unchanged unless it holds a comma, a quote or a line break.
std::string csv_field(std::string_view text);

}  // namespace trelvo
