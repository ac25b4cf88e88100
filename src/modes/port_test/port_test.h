#pragma once
// The relay port test: four WireGuard sessions of its own to the first relay, one per way
// of reaching it (plain, multipath over three ports, 443 alone, 51005 alone), each with a
// test key of the operator's key pool, probing ten times a second through the tunnel.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/wg_conf.h"
#include "platform/net.h"
#include "probe/stats.h"
#include "tunnel/udp_paths.h"

namespace trelvo {

using PortTestInstant = std::chrono::steady_clock::time_point;

struct PortTestConnection {
  std::string label;
  std::vector<std::uint16_t> ports;  // empty: plain WireGuard to the configured endpoint
};

struct PortTestJob {
  PortTestConnection connection;
  std::uint16_t slot = 0;
  WgKey private_key{};
  WgKey peer_public_key{};
  SocketAddress endpoint;
  Ipv4 probe_address;
  std::chrono::milliseconds duration{0};
  PortTestInstant start;
};

struct PortTestResult {
  std::string label;
  std::optional<std::string> error;
  ProbeStats stats;
  std::uint64_t lost_down = 0;
  std::uint64_t total_down = 0;
  std::map<std::uint64_t, bool> loss_record;  // probe tick -> lost
  bool handshake_seen = false;
};

// The four ways, in report order.
std::vector<PortTestConnection> port_test_connections();

// Minutes from the argument after the first "--port-test": decimal digits with at most one
// leading "+", fitting 64 bits; 5 otherwise.
std::uint64_t port_test_minutes(const std::vector<std::string>& args);

// Standard padded Base64 of exactly 32 bytes, white space around it ignored.
std::optional<WgKey> decode_slot_key(const std::string& text);

PortTestResult port_test_thread_main(const PortTestJob& job);
PortTestResult port_test_connection(const std::string& label, Result<UdpPaths> paths, const SocketAddress& endpoint,
                                    const WgKey& private_key, std::uint16_t slot, const WgKey& peer_public,
                                    Ipv4 probe_address, std::chrono::milliseconds duration, PortTestInstant start);

// The whole measurement lines of the report: the table and, with usable results, the
// comparison, the loss runs and the best way.
std::vector<std::string> port_test_result_lines(const std::vector<PortTestResult>& results);

// (lost, total) after one received datagram; computed signed, neither goes below 0.
struct DownCounts {
  std::uint64_t lost = 0;
  std::uint64_t total = 0;
};
DownCounts count_down(DownCounts c, std::uint32_t accepted, std::uint32_t gap, std::uint32_t late);

}  // namespace trelvo
