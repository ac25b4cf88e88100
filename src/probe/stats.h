#pragma once
// Probe statistics: one series of round-trip samples summarised, printed and judged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/settings.h"

namespace trelvo {

struct ProbeStats {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double median_ms = 0;
  double p95_ms = 0;
  double jitter_ms = 0;  // mean absolute difference of consecutive answered samples
  double loss_pct = 0;
  friend bool operator==(const ProbeStats&, const ProbeStats&) = default;
};

// One sample per probe in send order; none is a lost probe.
using ProbeSample = std::optional<double>;

ProbeStats probe_stats_from_samples(std::span<const ProbeSample> samples);

// "{median} ms (p95 {}, jitter {:.1}, loss {}%)" or "no replies ({sent} sent)".
std::string fmt_probe_stats(const ProbeStats& s);

// None when the series meets the limits (a value equal to its limit passes), else the
// reason of the first test that fails.
std::optional<std::string> check_stability(const ProbeStats& s, const StabilityLimits& limits);

}  // namespace trelvo
