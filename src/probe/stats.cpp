/*
 * Reduces a series of optional round-trip times to loss, jitter, median and 95th percentile, then
 * prints that summary or judges it against limits. Both consumers test for zero replies first,
 * because the timing fields then still hold their default 0 and would read as a perfect link.
 */
#include "probe/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace trelvo {

namespace {
// Nearest rank without interpolation; the list must be sorted and not empty, as n - 1 would wrap
// at 0. With 10 values, q 0.5 gives 4.5, rounded to index 5, and q 0.95 gives 8.55, index 9, the
// largest.
double at_quantile(const std::vector<double>& sorted, double q) {
  std::size_t n = sorted.size();
  auto index = std::size_t(std::round(q * double(n - 1)));
  return sorted[std::min(n - 1, index)];
}
}  // namespace

ProbeStats probe_stats_from_samples(std::span<const ProbeSample> samples) {
  ProbeStats s;
  std::vector<double> answered;
  for (const ProbeSample& x : samples)
    if (x) answered.push_back(*x);
  s.sent = samples.size();
  s.received = answered.size();
  s.loss_pct = s.sent == 0 ? 0.0 : double(s.sent - s.received) * 100.0 / double(s.sent);
  if (answered.empty()) return s;
  if (answered.size() > 1) {
    double sum = 0;
    // This has to run before the sort, while the values are in send order. A lost probe is
    // bridged: 20, none, 26, 24 gives (6 + 2) / 2 = 4.
    for (std::size_t i = 1; i < answered.size(); ++i) sum += std::fabs(answered[i] - answered[i - 1]);
    s.jitter_ms = sum / double(answered.size() - 1);
  }
  std::sort(answered.begin(), answered.end());
  s.median_ms = at_quantile(answered, 0.5);
  s.p95_ms = at_quantile(answered, 0.95);
  return s;
}

std::string fmt_probe_stats(const ProbeStats& s) {
  if (s.received == 0) return fmt::format("no replies ({} sent)", s.sent);
  return fmt::format("{:.0f} ms (p95 {:.0f}, jitter {:.1f}, loss {:.0f}%)", s.median_ms, s.p95_ms, s.jitter_ms,
                     s.loss_pct);
}

std::optional<std::string> check_stability(const ProbeStats& s, const StabilityLimits& limits) {
  if (s.received == 0) return std::string("the relay did not answer through the tunnel");
  if (s.loss_pct > limits.max_loss_pct)
    return fmt::format("loss {:.0f}% > {:.0f}%", s.loss_pct, limits.max_loss_pct);
  if (s.p95_ms > limits.max_p95_ms) return fmt::format("p95 {:.0f} ms > {:.0f} ms", s.p95_ms, limits.max_p95_ms);
  if (s.jitter_ms > limits.max_jitter_ms)
    return fmt::format("jitter {:.1f} ms > {:.0f} ms", s.jitter_ms, limits.max_jitter_ms);
  return std::nullopt;
}

}  // namespace trelvo
