#pragma once
// The live statistics rows: value texts and grades from the engine's tunnel pings. Every
// grade is decided by the unrounded value; only the shown text is rounded.
#include <optional>
#include <string>

#include "brand/palette.h"
#include "probe/stats.h"
#include "ui/home/home_state.h"

namespace trelvo {

struct Grade {
  const char* word;
  Rgba colour;
  bool operator==(const Grade&) const = default;
};

Grade ping_grade(double ping_ms);
Grade loss_grade(double loss_pct);
Grade stability_grade(double stability_pct);

// Stability 0-100 from the jitter.
double stability_pct(double jitter_ms);
// No decimals, except one when 0 < loss < 1.
std::string format_loss(double loss_pct);
std::string format_whole(double v);

struct StatRow {
  const char* label;
  std::string value;
  const char* unit;
  Grade grade;
};

struct LiveStats {
  bool shown = false;  // On with at least one answered ping
  StatRow rows[3];     // Ping, Packet loss, Stability
};

LiveStats live_stats(HomeState s, const ProbeStats& live, std::optional<double> down_loss_pct);

}  // namespace trelvo
