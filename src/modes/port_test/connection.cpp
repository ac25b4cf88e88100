// One connection of the port test: its own WireGuard session over one way to the relay,
// probes through the tunnel every 100 ms, and the moment of every loss.
#include <array>
#include <random>

#include "core/log.h"
#include "modes/port_test/port_test.h"
#include "tunnel/receive_window.h"
#include "tunnel/tunnel_ping.h"
#include "tunnel/wg_setup.h"
#include "wg/wg.h"

namespace trelvo {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 8s;
// With the drain below, a 30 s test sends probes until 36 s and listens until 38 s, so even the
// last probe has about 2 s for its answer.
constexpr auto kProbeTail = 6s;   // probes go on this long after the test length
constexpr auto kDrainTail = 8s;   // and answers are awaited until this
constexpr auto kProbeEvery = 100ms;
constexpr auto kTimerEvery = 100ms;

// Index of the 100 ms slot in the loss record: 1234 ms after the start gives 12, and a moment
// before the start gives 0. It counts from the start handed in, not from this connection's own
// first moment, so records made with the same start line up.
std::uint64_t tick_of(PortTestInstant start, PortTestInstant at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms) / 100;
}

double ms_between(PortTestInstant a, PortTestInstant b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::uint32_t random_local_index() {
  std::random_device rd;
  // The shift leaves a number of at most 24 bits.
  return static_cast<std::uint32_t>(rd()) >> 8;
}

// The sequence number of an ICMP echo reply with our identifier, else none.
std::optional<std::uint16_t> echo_reply_seq(std::span<const std::uint8_t> packet, std::uint16_t identifier) {
  if (packet.empty()) return std::nullopt;
  // The low four bits of the first byte give the IP header length in 32-bit words: 0x45 means 5 x
  // 4 = 20 bytes.
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  // The separate test for 20 bytes guards the read of byte 9 when the header length field is too
  // small. Protocol 1 is ICMP, and the 8 bytes after the header hold its type, identifier and
  // sequence number.
  if (packet.size() < header + 8 || packet.size() < 20 || packet[9] != 1) return std::nullopt;
  const auto icmp = packet.subspan(header);
  if (icmp[0] != 0) return std::nullopt;
  if ((std::uint16_t(icmp[4]) << 8 | icmp[5]) != identifier) return std::nullopt;
  return static_cast<std::uint16_t>(std::uint16_t(icmp[6]) << 8 | icmp[7]);
}

std::string join_numbers(const std::vector<std::uint16_t>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out;
}

// The downlink counts are kept, since datagrams may have arrived without a finished handshake; the
// loss record is emptied.
PortTestResult no_handshake(PortTestResult result, DownCounts down) {
  result.error = "no WireGuard handshake on this port (closed in the firewall, or not redirected on the relay)";
  result.lost_down = down.lost;
  result.total_down = down.total;
  result.loss_record.clear();
  return result;
}

}  // namespace

DownCounts count_down(DownCounts c, std::uint32_t accepted, std::uint32_t gap, std::uint32_t late) {
  // A late datagram fills an earlier gap, so the change can be negative.
  const std::int64_t change = std::int64_t(gap) - std::int64_t(late);
  // Signed, so that a late datagram can lower the counts. From lost 3 and total 10, a call with
  // accepted 1, gap 0 and late 1 gives lost 2 and total 10: the datagram was already in the total
  // as part of the gap.
  const std::int64_t lost = static_cast<std::int64_t>(c.lost) + change;
  const std::int64_t total = static_cast<std::int64_t>(c.total) + std::int64_t(accepted) + change;
  return {lost < 0 ? 0 : static_cast<std::uint64_t>(lost), total < 0 ? 0 : static_cast<std::uint64_t>(total)};
}

PortTestResult port_test_thread_main(const PortTestJob& job) {
  // Without ports a single path to the endpoint is opened, otherwise one set over the listed
  // ports. A failure is not handled here but travels in the Result and ends up in the error text.
  Result<UdpPaths> paths = job.connection.ports.empty()
                               ? open_paths(std::span(&job.endpoint, 1), std::nullopt)
                               : open_multipath_paths(job.endpoint, job.connection.ports);
  return port_test_connection(job.connection.label, std::move(paths), job.endpoint, job.private_key, job.slot,
                              job.peer_public_key, job.probe_address, job.duration, job.start);
}

// One loop on the calling thread does everything: timers, probes, then receiving. It ends at the
// drain limit, or earlier when no handshake came. What is still pending at the end counts as lost.
PortTestResult port_test_connection(const std::string& label, Result<UdpPaths> opened, const SocketAddress& endpoint,
                                    const WgKey& private_key, std::uint16_t slot, const WgKey& peer_public,
                                    Ipv4 probe_address, std::chrono::milliseconds duration, PortTestInstant start) {
  PortTestResult result;
  result.label = label;
  if (!opened) {
    result.error = "socket: " + opened.error().message;
    return result;
  }
  const UdpPaths& paths = *opened;
  WgConfig config;
  config.private_key = private_key;
  config.peer_public = peer_public;
  config.persistent_keepalive = 25;
  config.local_index = random_local_index();
  auto created = WgState::create(config);
  if (!created) {
    result.error = "wireguard: " + created.error().message;
    return result;
  }
  WgState& wg = **created;

  const std::uint32_t source = Ipv4::of(10, 66, 0, static_cast<std::uint8_t>(slot + 2)).value;
  // Differs for each slot, slot 3 giving 0x5003, so a reply can be told from one meant for another
  // connection.
  const std::uint16_t identifier = 0x5000 ^ slot;
  std::array<std::uint8_t, 2048> in{}, out{};
  ReceiveWindow window;
  // Send times of the probes still without an answer, by sequence number.
  std::map<std::uint16_t, PortTestInstant> pending;
  std::vector<ProbeSample> samples;
  std::uint16_t seq = 0;
  DownCounts down;

  // Starts the handshake at once. Probes wait for it, and update_timers is called below as time
  // goes on.
  if (auto init = wg.format_handshake_initiation(out, false); init.op == WgOp::ToNetwork)
    (void)send_on_paths(paths, init.data);
  const auto begun = steady::now();
  auto next_probe = begun;
  auto last_timers = begun;

  for (;;) {
    auto now = steady::now();
    if (now >= begun + duration + kDrainTail) break;
    if (now - last_timers > kTimerEvery) {
      last_timers = now;
      if (auto r = wg.update_timers(out); r.op == WgOp::ToNetwork) (void)send_on_paths(paths, r.data);
    }
    if (wg.time_since_last_handshake()) {
      result.handshake_seen = true;
      if (now >= next_probe && now - begun < duration + kProbeTail) {
        // Moves on by a fixed step from the planned time, not from now. If the handshake comes
        // after 350 ms, the probes planned for 0, 100, 200 and 300 ms go out on successive passes.
        next_probe += kProbeEvery;
        const auto ping = build_tunnel_ping(source, probe_address.value, identifier, seq);
        auto r = wg.encapsulate(ping, out);
        if (r.op == WgOp::ToNetwork) {
          (void)send_on_paths(paths, r.data);
          const auto sent = steady::now();
          pending[seq] = sent;
          // Marked as lost when sent; the reply clears the mark. A probe that could not be
          // encapsulated is neither marked nor pending and so does not count as lost.
          result.loss_record[tick_of(start, sent)] = true;
        }
        ++seq;
      }
    } else if (now - begun > kHandshakeLimit && !result.handshake_seen) {
      return no_handshake(std::move(result), down);
    }

    for (std::size_t p : wait_paths_readable(paths, 5)) {
      auto n = paths.sockets[p].recv(in);
      if (!n) continue;
      const std::span<const std::uint8_t> datagram(in.data(), *n);
      // Judged on the datagram as it came from the network, before decryption, so the downlink
      // counts cover more than the probe replies.
      const auto verdict = update_receive_window(window, datagram);
      down = count_down(down, verdict.accepted, verdict.gap, verdict.late);
      auto r = wg.decapsulate(sender_ip(endpoint), datagram, out);
      // One datagram can call for several messages to the relay. Calling again with empty input
      // fetches the next, until the result is something else, which may be a packet for the
      // tunnel.
      while (r.op == WgOp::ToNetwork) {
        (void)send_on_paths(paths, r.data);
        r = wg.decapsulate(sender_ip(endpoint), {}, out);
      }
      if (r.op != WgOp::ToTunnelV4) continue;
      auto reply = echo_reply_seq(r.data, identifier);
      if (!reply) continue;
      auto it = pending.find(*reply);
      // A repeated reply finds its entry gone and is dropped, so a probe gives one sample at most.
      if (it == pending.end()) continue;
      const auto arrived = steady::now();
      samples.push_back(ms_between(it->second, arrived));
      // Uses the slot of the sending time, because that is where the mark was set.
      result.loss_record[tick_of(start, it->second)] = false;
      pending.erase(it);
    }
  }

  // A short test ends its loop at the handshake limit itself: without a handshake it must
  // still fail, not pass as a connection that merely got no reply.
  if (!result.handshake_seen) return no_handshake(std::move(result), down);

  std::vector<std::uint16_t> lost;
  for (const auto& [s, _] : pending) lost.push_back(s);
  log_debug("Trelvo::porttest", "{}: lost probes [{}] of {}", label, join_numbers(lost), seq);
  // Each lost probe adds one empty sample, so the statistics see the losses beside the measured
  // times.
  samples.insert(samples.end(), lost.size(), std::nullopt);
  result.stats = probe_stats_from_samples(samples);
  result.lost_down = down.lost;
  result.total_down = down.total;
  return result;
}

}  // namespace trelvo
