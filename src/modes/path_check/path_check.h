#pragma once
// The path check: does the first relay forward traffic to the internet, and do UDP sockets
// follow a host route put on the tunnel while they exist (and one opened after it)?
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/udp.h"

namespace trelvo {

// A standard query with recursion desired for the A record of the fixed name.
std::vector<std::uint8_t> dns_query(std::uint16_t id);

// Round-trip milliseconds of the first datagram whose first two bytes are the id, within
// 1.5 s; none otherwise. Without a destination the socket's connected peer is used.
std::optional<double> dns_probe(const UdpSocket& socket, const std::optional<SocketAddress>& destination,
                                std::uint16_t id);

// "answer in {} ms" or "NO ANSWER".
std::string dns_probe_text(const std::optional<double>& rtt);

// What the verdict rests on.
struct PathCheckFindings {
  std::vector<std::string> unanswered_after_route;  // labels of after-route probes without an answer
  std::optional<std::string> dns_not_run;           // why the socket probes could not run
  bool relay_echo_sent = false;                     // echoes to 1.1.1.1 went through the relay
  bool relay_echo_answered = false;
  std::optional<std::string> relay_not_checked;     // why no echo went through the relay
  std::optional<std::string> no_translation;        // why the kernel translates no socket opened before
};

// The RESULT text and whether the check passed. A failure to probe is named as such and
// never blamed on the relay.
std::pair<bool, std::string> path_check_verdict(const PathCheckFindings& f);

}  // namespace trelvo
