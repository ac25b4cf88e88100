/*
 * Checks how probe samples become statistics, how these are printed and how they are judged
 * against limits. The first table sends samples through probe_stats_from_samples and its result
 * through fmt_probe_stats, so one row covers both numbers and text. The second hands ready-made
 * statistics to check_stability and so does not depend on the first calculation.
 */
#include <gtest/gtest.h>

#include <vector>

#include "probe/stats.h"

namespace trelvo {
namespace {

using S = std::vector<ProbeSample>;
constexpr std::nullopt_t lost = std::nullopt;

// The numbers in want stand in the order sent, received, median, p95, jitter, loss in percent.
struct StatsCase {
  const char* name;
  S samples;
  ProbeStats want;
  const char* text;
};

TEST(ProbeStats, FromSamples) {
  S twenty;
  // Falling input shows that median and p95 use sorted values: sorted, index 10 is 11 and index 18
  // is 19, while unsorted they would be 10 and 2.
  for (int i = 20; i >= 1; --i) twenty.push_back(double(i));
  S twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(double(i * 10));
  const std::vector<StatsCase> cases = {
      {"empty", {}, {0, 0, 0, 0, 0, 0}, "no replies (0 sent)"},
      {"nothing answered", {lost, lost, lost}, {3, 0, 0, 0, 0, 100}, "no replies (3 sent)"},
      {"one of four", {lost, 23.4, lost, lost}, {4, 1, 23.4, 23.4, 0, 75}, "23 ms (p95 23, jitter 0.0, loss 75%)"},
      {"three in order", {10, 30, 20}, {3, 3, 20, 30, 15, 0}, "20 ms (p95 30, jitter 15.0, loss 0%)"},
      {"two: median rounds up", {10, 30}, {2, 2, 30, 30, 20, 0}, "30 ms (p95 30, jitter 20.0, loss 0%)"},
      {"lost probe is no jump", {10, lost, 12}, {3, 2, 12, 12, 2, 100.0 / 3}, "12 ms (p95 12, jitter 2.0, loss 33%)"},
      {"twenty: p95 is index 18", twenty, {20, 20, 11, 19, 1, 0}, "11 ms (p95 19, jitter 1.0, loss 0%)"},
      {"twelve: median index 6, p95 index 10", twelve, {12, 12, 70, 110, 10, 0},
       "70 ms (p95 110, jitter 10.0, loss 0%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Jitter is the mean step between neighbouring replies in arrival order: 10, 30, 20 gives (20
    // + 10) / 2 = 15. A lost probe is passed over, so 10, lost, 12 is one step of 2.
    ProbeStats got = probe_stats_from_samples(c.samples);
    EXPECT_EQ(got.sent, c.want.sent);
    EXPECT_EQ(got.received, c.want.received);
    EXPECT_DOUBLE_EQ(got.median_ms, c.want.median_ms);
    EXPECT_DOUBLE_EQ(got.p95_ms, c.want.p95_ms);
    EXPECT_DOUBLE_EQ(got.jitter_ms, c.want.jitter_ms);
    EXPECT_DOUBLE_EQ(got.loss_pct, c.want.loss_pct);
    EXPECT_EQ(fmt_probe_stats(got), c.text);
  }
}

TEST(ProbeStats, CheckStability) {
  // The limits are loss in percent, p95 in ms and jitter in ms.
  const StabilityLimits limits{20, 250, 30};
  struct Case {
    const char* name;
    ProbeStats stats;
    StabilityLimits limits;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"stable", {10, 10, 40, 60, 5, 0}, limits, std::nullopt},
      {"no answer beats generous limits", {10, 0, 0, 0, 0, 100}, {100, 1000, 1000},
       "the relay did not answer through the tunnel"},
      {"loss at the limit passes", {10, 8, 40, 60, 5, 20}, limits, std::nullopt},
      {"loss just over prints rounded", {1000, 799, 40, 60, 5, 20.1}, limits, "loss 20% > 20%"},
      {"p95 at the limit passes", {10, 10, 40, 250, 5, 0}, limits, std::nullopt},
      {"p95 over", {10, 10, 40, 250.6, 5, 0}, limits, "p95 251 ms > 250 ms"},
      {"jitter just over", {10, 10, 40, 60, 30.04, 0}, limits, "jitter 30.0 ms > 30 ms"},
      {"loss is tested before p95", {10, 5, 40, 900, 90, 50}, limits, "loss 50% > 20%"},
      {"p95 is tested before jitter", {10, 10, 40, 900, 90, 0}, limits, "p95 900 ms > 250 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value equal to its limit passes, and the comparison uses the unrounded number: 20.1 fails
    // against 20 although it prints as 20%. With several limits broken, the first in the order
    // loss, p95, jitter is reported.
    EXPECT_EQ(check_stability(c.stats, c.limits), c.want);
  }
}

}  // namespace
}  // namespace trelvo
