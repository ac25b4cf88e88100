#include "tunnel/udp_paths.h"

#include <errno.h>
#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <limits>

#include "core/log.h"
#include "platform/sys.h"

namespace trelvo {
namespace {

// Receive waits in the tunnel are driven by poll; this only bounds a stray blocking read.
constexpr std::chrono::milliseconds path_recv_timeout{100};

// A burst of 5,000 small datagrams from the relay, or from a game toward it, is held whole:
// each takes about a kilobyte of buffer in the kernel's accounting.
constexpr int path_receive_buffer = 4 << 20;
constexpr int path_send_buffer = 2 << 20;

// Room for a full batch of datagrams up to this size, besides one of the largest size.
constexpr std::size_t usual_datagram = 2048;
// A segmented message stays within what one UDP datagram may carry (65,507 bytes).
constexpr std::size_t max_segmented_bytes = 65'000;

// The errors with which the kernel turns down a segmented send: for good (the device
// or the kernel cannot), or for this run (its datagrams do not fit the link whole).
bool segmentation_unsupported(int code) { return code == EIO || code == EOPNOTSUPP || code == ENOPROTOOPT; }
bool segmentation_refused(int code) {
  return segmentation_unsupported(code) || code == EINVAL || code == EMSGSIZE;
}

}  // namespace

MultipathHeader multipath_header(const std::array<std::uint8_t, 8>& session_id) {
  MultipathHeader h{'D', 'W', 'M', '1'};
  std::memcpy(h.data() + 4, session_id.data(), session_id.size());
  return h;
}

Result<UdpPaths> open_paths(std::span<const SocketAddress> relays, std::optional<MultipathHeader> header) {
  UdpPaths p;
  for (const auto& relay : relays) {
    auto s = UdpSocket::open(relay.v6);
    if (!s) return fail(s.error());
    TRELVO_TRY(s->connect(relay));
    (void)s->set_recv_timeout(path_recv_timeout);
    s->set_buffers(path_receive_buffer, path_send_buffer);
    p.fds.push_back(s->fd());
    p.sockets.push_back(std::move(*s));
    p.ports.push_back(relay.port);
  }
  p.path_received = std::vector<std::atomic<std::uint64_t>>(relays.size());
  p.path_lost = std::vector<std::atomic<std::uint64_t>>(relays.size());
  p.multipath = header.has_value();
  if (header) p.header = *header;
  return p;
}

Result<UdpPaths> open_multipath_paths(const SocketAddress& relay, std::span<const std::uint16_t> ports) {
  if (sodium_init() < 0) return fail("the random source is not available");
  std::array<std::uint8_t, 8> id;
  randombytes_buf(id.data(), id.size());
  std::vector<SocketAddress> relays;
  for (auto port : ports) {
    auto a = relay;
    a.port = port;
    relays.push_back(a);
  }
  return open_paths(relays, multipath_header(id));
}

Status send_on_paths(const UdpPaths& paths, std::span<const std::uint8_t> datagram) {
  const std::size_t total = datagram.size() + (paths.multipath ? multipath_header_size : 0);
  if (total > std::size_t(std::numeric_limits<std::int32_t>::max()))
    return fail(fmt::format("{} (system error {})", std::strerror(EMSGSIZE), EMSGSIZE), EMSGSIZE);
  if (!paths.multipath) {
    if (paths.sockets.empty()) return fail("no path");
    auto r = paths.sockets.front().send(datagram);
    if (!r) return fail(r.error());
    return {};
  }
  // One buffer per sending thread, so the hot path does not allocate.
  thread_local std::vector<std::uint8_t> buffer;
  buffer.resize(total);
  std::memcpy(buffer.data(), paths.header.data(), multipath_header_size);
  if (!datagram.empty()) std::memcpy(buffer.data() + multipath_header_size, datagram.data(), datagram.size());
  Status result = fail("no path");
  for (const auto& s : paths.sockets) {
    auto r = s.send(buffer);
    if (r)
      result = {};
    else if (!result)
      result = fail(r.error());
  }
  return result;
}

DatagramBatch::DatagramBatch() : arena_(max_datagram + max_datagrams * usual_datagram) {
  ends_.reserve(max_datagrams);
  parts_.reserve(2 * max_datagrams);
  messages_.reserve(max_datagrams);
  firsts_.reserve(max_datagrams);
}

std::span<std::uint8_t> DatagramBatch::room() {
  return std::span(arena_).subspan(ends_.empty() ? 0 : ends_.back(), max_datagram);
}

void DatagramBatch::push(std::size_t n) { ends_.push_back((ends_.empty() ? 0 : ends_.back()) + n); }

bool DatagramBatch::full() const {
  return ends_.size() >= max_datagrams || arena_.size() - (ends_.empty() ? 0 : ends_.back()) < max_datagram;
}

std::span<const std::uint8_t> DatagramBatch::operator[](std::size_t i) const {
  const std::size_t start = i ? ends_[i - 1] : 0;
  return std::span(arena_).subspan(start, ends_[i] - start);
}

namespace {

// Builds one message per run of datagrams from `from` on: with segmentation a run is a
// stretch of equal sizes (the last one may be shorter), else a single datagram.
void build_messages(const UdpPaths& p, DatagramBatch& b, std::vector<std::span<const std::uint8_t>>& parts,
                    std::vector<UdpMessage>& messages, std::vector<std::size_t>& firsts, std::size_t from,
                    bool segmentation) {
  const std::span<const std::uint8_t> header =
      p.multipath ? std::span<const std::uint8_t>(p.header) : std::span<const std::uint8_t>();
  parts.clear();
  messages.clear();
  firsts.clear();
  for (std::size_t i = from; i < b.size();) {
    const std::size_t size = b[i].size(), segment = header.size() + size;
    std::size_t j = i + 1;
    while (segmentation && j < b.size() && j - i < udp_max_segments && (j - i + 1) * segment <= max_segmented_bytes &&
           b[j].size() <= size) {
      const bool shorter = b[j].size() < size;
      ++j;
      if (shorter) break;
    }
    const std::size_t first_part = parts.size();
    for (std::size_t k = i; k < j; ++k) {
      if (!header.empty()) parts.push_back(header);
      parts.push_back(b[k]);
    }
    messages.push_back(UdpMessage{std::span(parts).subspan(first_part),
                                  std::uint16_t(j - i > 1 ? segment : 0)});
    firsts.push_back(i);
    i = j;
  }
}

}  // namespace

void send_batch_on_paths(const UdpPaths& p, DatagramBatch& b) {
  const std::size_t targets = p.multipath ? p.sockets.size() : std::min<std::size_t>(p.sockets.size(), 1);
  bool whole = false;
  for (std::size_t t = 0; t < targets && !b.empty(); ++t) {
    if (!whole) build_messages(p, b, b.parts_, b.messages_, b.firsts_, 0, b.segmentation_);
    whole = true;
    for (std::size_t m = 0; m < b.messages_.size();) {
      auto r = p.sockets[t].send_messages(std::span(b.messages_).subspan(m));
      if (r && *r > 0) {
        m += *r;
      } else if (!r && b.messages_[m].segment_size && segmentation_refused(r.error().code)) {
        if (segmentation_unsupported(r.error().code)) {
          log_info("Trelvo::tunnel", "segmented sends refused ({}); sending datagrams one by one", r.error().message);
          b.segmentation_ = false;
        }
        // The rest of this path's batch goes one by one; the next path starts afresh.
        whole = false;
        build_messages(p, b, b.parts_, b.messages_, b.firsts_, b.firsts_[m], false);
        m = 0;
      } else {
        ++m;  // lost, as a failed send_on_paths loses its datagram
      }
    }
  }
  b.clear();
}

std::vector<std::size_t> wait_paths_readable(const UdpPaths& paths, int timeout_ms) {
  return poll_readable(paths.fds, timeout_ms);
}

}  // namespace trelvo
