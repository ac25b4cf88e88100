/*
 * Runs tunnel pings one after another and reduces them to statistics; an unanswered ping still
 * adds its sample.
 */
#include "tunnel/tunnel_sample.h"

#include <thread>
#include <vector>

#include "tunnel/tunnel_probe.h"

namespace trelvo {

ProbeStats sample_tunnel_rtt(Tunnel& t, std::size_t count, std::chrono::milliseconds pause,
                             std::chrono::milliseconds timeout) {
  std::vector<ProbeSample> samples;
  for (std::size_t i = 0; i < count; ++i) {
    samples.push_back(ping_through_tunnel(t, timeout));
    // Three pings take two pauses, with none after the last.
    if (i + 1 < count) std::this_thread::sleep_for(pause);
  }
  return probe_stats_from_samples(samples);
}

}  // namespace trelvo
