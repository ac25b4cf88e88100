/*
 * Turns probe figures into three labelled, graded rows through small pure functions that
 * live_stats() combines; the thresholds for each grade live here.
 */
#include "ui/home/live_stats.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace trelvo {

Grade ping_grade(double p) {
  if (p <= 60) return {"Excellent", GREEN};
  if (p <= 100) return {"Good", GREEN};
  if (p <= 150) return {"Fair", AMBER};
  return {"Poor", RED};
}

Grade loss_grade(double l) {
  if (l < 0.5) return {"Excellent", GREEN};
  if (l < 2) return {"Good", GREEN};
  if (l < 5) return {"Fair", AMBER};
  return {"Poor", RED};
}

Grade stability_grade(double t) {
  if (t >= 90) return {"Very steady", GREEN};
  if (t >= 75) return {"Steady", GREEN};
  if (t >= 50) return {"Unsteady", AMBER};
  return {"Very unsteady", RED};
}

// Each millisecond of jitter costs 4 points: 5 ms gives 80, and 25 ms or more gives 0.
double stability_pct(double jitter_ms) { return std::clamp(100 - 4 * jitter_ms, 0.0, 100.0); }

std::string format_whole(double v) { return fmt::format("{:.0f}", v); }

std::string format_loss(double l) { return l > 0 && l < 1 ? fmt::format("{:.1f}", l) : format_whole(l); }

LiveStats live_stats(HomeState s, const ProbeStats& live, std::optional<double> down_loss_pct) {
  LiveStats out;
  // The rows are filled even when shown is false, so callers must check it before using them.
  out.shown = s == HomeState::On && live.received != 0;
  // A measured down_loss_pct wins even when it is 0; live.loss_pct serves only when there is none.
  double loss = down_loss_pct.value_or(live.loss_pct);
  double stab = stability_pct(live.jitter_ms);
  out.rows[0] = {"Ping", format_whole(live.median_ms), "ms", ping_grade(live.median_ms)};
  out.rows[1] = {"Packet loss", format_loss(loss), "%", loss_grade(loss)};
  out.rows[2] = {"Stability", format_whole(stab), "%", stability_grade(stab)};
  return out;
}

}  // namespace trelvo
