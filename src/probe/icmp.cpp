/*
 * Measures round-trip times with ICMP echoes over a handle that pairs one socket with a running
 * sequence number. ping_series calls icmp_echo once per probe; each echo takes the next sequence
 * number, sends, then reads until its own answer, a matching ICMP error or the deadline ends it. A
 * failed echo becomes an empty sample instead of ending the series, so the summary in
 * probe_stats_from_samples sees losses in send order.
 */
#include "probe/icmp.h"

#include <errno.h>
#include <string.h>

#include <fmt/format.h>

#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"

namespace trelvo {

namespace {
constexpr std::string_view kTarget = "Trelvo::probe";
constexpr std::string_view kPayload = "trelvohq-probe-0123456789abcdef!";

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}
// The kernel hands back the ICMP error itself; its name stands where other systems give a status.
std::string_view icmp_status(const IcmpMessage& m) {
  // Only type 3 is told apart by code; a code not listed, such as 9, gets the general text.
  if (m.type == 3) {
    switch (m.code) {
      case 0: return "net unreachable";
      case 1: return "host unreachable";
      case 2: return "protocol unreachable";
      case 3: return "port unreachable";
      case 4: return "packet too big";
      case 13: return "administratively prohibited";
      default: return "destination unreachable";
    }
  }
  if (m.type == 11) return "time exceeded";
  if (m.type == 12) return "parameter problem";
  if (m.type == 4) return "source quench";
  return "error";
}
}  // namespace

Result<IcmpHandle> open_icmp(IcmpMode mode) {
  auto s = IcmpSocket::open(mode);
  if (!s) return fail(fmt::format("IcmpCreateFile: {}", s.error().message), s.error().code);
  return IcmpHandle{std::move(*s), 0};
}

void close_icmp(IcmpHandle& h) { h.socket.close(); }

std::optional<double> icmp_echo(IcmpHandle& h, Ipv4 dst, std::chrono::nanoseconds timeout) {
  // The number is used up even when the send fails. It wraps from 65535 to 0, so numbers repeat
  // after 65536 echoes on one handle.
  const std::uint16_t seq = h.next_seq++;
  const auto start = std::chrono::steady_clock::now();
  // The cast drops fractions of a millisecond: 1.9 ms waits 1 ms, and less than 1 ms puts the
  // deadline at the start itself.
  const auto deadline = start + std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  auto payload = std::span(reinterpret_cast<const std::uint8_t*>(kPayload.data()), kPayload.size());
  if (auto sent = h.socket.send_echo(dst, seq, payload); !sent) {
    log_debug(kTarget, "ping {}: no reply after {:.0f} ms (error {})", dst.text(), ms_since(start), sent.error().code);
    return std::nullopt;
  }
  // Each receive gets the same deadline, so skipped messages do not lengthen the wait.
  for (;;) {
    auto msg = h.socket.receive(deadline);
    if (!msg) {
      log_debug(kTarget, "ping {}: no reply after {:.0f} ms (error {})", dst.text(), ms_since(start), msg.error().code);
      return std::nullopt;
    }
    // A late reply to an earlier echo of this handle is not this echo's answer.
    if (msg->seq != seq) continue;
    // An error for this sequence ends the echo at once and counts as a loss, whatever time is
    // left.
    if (msg->is_error) {
      log_debug(kTarget, "ping {}: status {} (type {}, code {}) after {:.0f} ms", dst.text(), icmp_status(*msg), msg->type, msg->code, ms_since(start));
      return std::nullopt;
    }
    return ms_since(start);
  }
}

ProbeStats ping_series(IcmpHandle& h, Ipv4 dst, std::uint32_t count, std::chrono::nanoseconds pause,
                       std::chrono::nanoseconds timeout) {
  std::vector<ProbeSample> samples;
  for (std::uint32_t i = 0; i < count; ++i) {
    samples.push_back(icmp_echo(h, dst, timeout));
    // The pause starts when an echo has finished, so with 20 ms replies and a 100 ms pause the
    // sends fall near 0, 120 and 240 ms.
    if (i + 1 < count) std::this_thread::sleep_for(pause);
  }
  return probe_stats_from_samples(samples);
}

}  // namespace trelvo
