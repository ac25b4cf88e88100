/*
 * Captures IPv4 UDP datagrams through a packet socket whose filter runs in the kernel, and turns
 * each captured head into a UdpDatagram for a handler. start acquires the lock file, the socket
 * with its ring, the wake-up descriptor and the thread in that order; stop releases them, also
 * after a start that failed halfway. The thread in run takes ring blocks in turn, walk_block steps
 * through the packets of one block, and parse_udp_packet decodes them. A status word in each block
 * says whether the kernel or the thread may touch it.
 */
#include "platform/packet_trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/thread.h"

namespace trelvo {

namespace {

constexpr std::uint32_t snap_bytes = 128;  // the longest IPv4 header (60) and the UDP header fit
// The kernel writes captured heads into a ring of blocks shared with us and hands over a
// block when it is full or 50 ms old, so the thread wakes a few dozen times a second
// whatever the traffic and makes no system call per datagram. Each datagram carries its
// age, so the batching does not blur the rates measured from it.
constexpr unsigned block_size = 1u << 16;
// 32 blocks of 64 KiB make a 2 MiB ring; the mmap in start and the munmap in stop must use this
// same product.
constexpr unsigned block_count = 32;
constexpr unsigned frame_size = 1u << 11;
constexpr unsigned block_timeout_ms = 50;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

Failure sys_fail(std::string_view what, int err = errno) { return fail(sys_error_text(what, err), err); }

// Leaves -1 behind, so closing twice does nothing and stop can be repeated.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// IPv4, protocol UDP, not a later fragment; everything else stays in the kernel. With
// SOCK_DGRAM the filter sees the packet from its network header on.
constexpr std::uint32_t ad_protocol = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL);
// Jump operands count the instructions to skip, so adding or removing one means recounting them:
// the first test skips 8 to land on the final return 0. The mask 0x1fff keeps only the fragment
// offset, so a first fragment, with offset 0 and the more-fragments flag set, still passes.
constexpr sock_filter udp_filter[] = {
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, ad_protocol),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 8),
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 0, 5),
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 3),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, snap_bytes),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

// Protocol 0 keeps the socket silent until bind names one, which leaves time to attach the filter
// and build the ring. The caller owns the returned descriptor; each failure path closes it after
// saving errno.
Result<int> open_packet_socket() {
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sys_fail("socket(AF_PACKET)");
  sock_fprog fprog{static_cast<unsigned short>(std::size(udp_filter)), const_cast<sock_filter*>(udp_filter)};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) {
    int err = errno;
    ::close(fd);
    return sys_fail("attaching the packet filter", err);
  }
  int version = TPACKET_V3;
  tpacket_req3 req{};
  req.tp_block_size = block_size;
  req.tp_block_nr = block_count;
  req.tp_frame_size = frame_size;
  // The kernel insists that this equals frames per block times blocks: 65536 / 2048 * 32 = 1024.
  req.tp_frame_nr = block_size / frame_size * block_count;
  req.tp_retire_blk_tov = block_timeout_ms;
  // The version goes first, because it decides how the kernel reads the ring request.
  if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
    int err = errno;
    ::close(fd);
    return sys_fail("setting up the packet ring", err);
  }
  // Bound only now, so no datagram arrives before the filter is in place.
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  // ETH_P_ALL rather than ETH_P_IP, since a socket bound to a single protocol is not shown
  // outgoing packets; the filter narrows the result to IPv4.
  addr.sll_protocol = htons(ETH_P_ALL);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return sys_fail("bind(AF_PACKET)", err);
  }
  return fd;
}

// Gives nothing for an empty file, text that does not start with a number, or pid 0. The read
// stops at 15 bytes, enough for any 32-bit pid.
std::optional<std::uint32_t> read_holder(int fd) {
  char text[16] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::uint32_t pid = 0;
  if (n <= 0 || std::from_chars(text, text + n, pid).ec != std::errc() || pid == 0) return std::nullopt;
  return pid;
}

// The descriptor carries the lock, so whoever receives this must keep it open for as long as the
// name is to be held.
struct LockTaken {
  int fd;
  std::optional<std::uint32_t> previous;
};

// The lock file is removed when a trace stops, so after taking the lock we check that
// the name still leads to the file we locked; otherwise another starter removed it.
Result<LockTaken> take_lock(const std::filesystem::path& path, const std::string& name) {
  if (::mkdir(path.parent_path().c_str(), 0755) != 0 && errno != EEXIST)
    return sys_fail(fmt::format("creating {}", path.parent_path().string()));
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return sys_fail(fmt::format("opening {}", path.string()));
    // Does not wait: a held lock means a running trace, and its pid is read from the file only for
    // the message.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      auto holder = read_holder(fd);
      ::close(fd);
      if (err != EWOULDBLOCK) return sys_fail("flock", err);
      return fail(fmt::format("a traffic trace named {} is already running (process {})", name,
                              holder ? std::to_string(*holder) : "unknown"),
                  EEXIST);
    }
    // Example of the race: we open the file, the running trace unlinks it and exits, and we lock a
    // file that no longer has a name. Another starter could then create and lock a new file under
    // the same name. Comparing inode and device exposes this, and the loop tries again with a
    // fresh open.
    struct stat by_fd {}, by_name {};
    if (::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_name) == 0 && by_fd.st_ino == by_name.st_ino &&
        by_fd.st_dev == by_name.st_dev) {
      // The old pid has to be read before the truncation below wipes it.
      LockTaken taken{fd, read_holder(fd)};
      auto me = std::to_string(::getpid());
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, me.data(), me.size(), 0) < 0) {
        // The pid is only for messages; the lock holds without it.
      }
      return taken;
    }
    ::close(fd);
  }
  return fail(fmt::format("the lock file {} keeps changing", path.string()), EAGAIN);
}

}  // namespace

// Checks lengths before each read, because the capture may be cut short. A first byte of 0x45
// means version 4 and a header of 5 * 4 = 20 bytes, so at least 28 bytes are required. The payload
// size comes from the UDP length field, not from the captured bytes: a length of 180 gives 172
// even though only 128 bytes were kept.
std::optional<UdpDatagram> parse_udp_packet(std::span<const std::uint8_t> p, bool sent) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_UDP) return std::nullopt;
  const std::size_t ihl = std::size_t(p[0] & 15) * 4;
  if (ihl < 20 || p.size() < ihl + 8 || (be16(&p[6]) & 0x1fff) != 0) return std::nullopt;
  const std::uint8_t* udp = &p[ihl];
  const std::uint16_t udp_len = be16(udp + 4);
  if (udp_len < 8) return std::nullopt;
  const Ipv4 src{be32(&p[12])}, dst{be32(&p[16])};
  const std::uint16_t sport = be16(udp), dport = be16(udp + 2);
  UdpDatagram d;
  d.sent = sent;
  d.local = sent ? src : dst;
  d.local_port = sent ? sport : dport;
  d.remote = sent ? dst : src;
  d.remote_port = sent ? dport : sport;
  d.size = udp_len - 8u;
  return d;
}

std::filesystem::path trace_lock_path(const std::string& session_name) {
  return std::filesystem::path("/run/trelvo") / (session_name + ".lock");
}

Result<std::unique_ptr<PacketTrace>> PacketTrace::start(const std::string& session_name,
                                                        const std::string& thread_name, Handler handler) {
  // The name becomes a file name, so a slash or a leading dot, which could lead out of the lock
  // folder, is refused.
  if (session_name.empty() || session_name.find('/') != std::string::npos || session_name[0] == '.')
    return fail(fmt::format("invalid trace session name {}", session_name), EINVAL);
  std::unique_ptr<PacketTrace> t(new PacketTrace());
  t->lock_path_ = trace_lock_path(session_name);
  auto lock = take_lock(t->lock_path_, session_name);
  if (!lock) return fail(lock.error());
  t->lock_fd_ = lock->fd;
  // A clean stop removes the file, so a pid found in it belongs to a holder that ended without
  // one. Our own pid is not reported.
  if (lock->previous && *lock->previous != static_cast<std::uint32_t>(::getpid()))
    t->recovered_from_ = lock->previous;
  auto sock = open_packet_socket();
  if (!sock) return fail(sock.error());  // the destructor gives the name back
  t->sock_fd_ = *sock;
  void* ring = ::mmap(nullptr, std::size_t{block_size} * block_count, PROT_READ | PROT_WRITE, MAP_SHARED, t->sock_fd_, 0);
  if (ring == MAP_FAILED) return sys_fail("mapping the packet ring");
  t->ring_ = static_cast<std::uint8_t*>(ring);
  t->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->wake_fd_ < 0) return sys_fail("eventfd");
  try {
    // The thread uses a raw pointer to the object; that holds because the destructor joins the
    // thread before the members go away.
    t->thread_ = start_named_thread(thread_name, [raw = t.get(), h = std::move(handler)]() mutable { raw->run(std::move(h)); });
  } catch (const std::system_error& e) {
    return fail(fmt::format("starting the trace thread failed ({})", e.what()), e.code().value());
  }
  // Linux limits thread names to 15 bytes plus the terminator and rejects longer ones, hence the
  // cut.
  t->handle_ = t->thread_.native_handle();
  ::pthread_setname_np(t->handle_, thread_name.substr(0, 15).c_str());
  return t;
}

PacketTrace::~PacketTrace() { stop(); }

// The order matters: the flag is set before the wake-up, and the thread is joined before the ring
// it reads is unmapped. Calling this again finds everything already released. It must not be
// called from the handler, as the thread would then join itself.
void PacketTrace::stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
      // An eventfd write fails only on counter overflow, which cannot happen here.
    }
    thread_.join();
  }
  if (ring_) ::munmap(ring_, std::size_t{block_size} * block_count);
  ring_ = nullptr;
  close_fd(sock_fd_);
  close_fd(wake_fd_);
  if (lock_fd_ >= 0) {
    ::unlink(lock_path_.c_str());  // while still locked, so no starter can lose its file
    close_fd(lock_fd_);
  }
}

// Reads the thread's own CPU clock; gives zero once the thread has been joined.
std::chrono::nanoseconds PacketTrace::thread_cpu_time() const {
  clockid_t cid;
  timespec ts{};
  if (!thread_.joinable() || ::pthread_getcpuclockid(handle_, &cid) != 0 || ::clock_gettime(cid, &ts) != 0)
    return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Reading PACKET_STATISTICS resets the kernel's counters, so each reading is added to drops_:
// readings of 5 and then 3 give 8. After stop the last total is returned.
std::uint64_t PacketTrace::kernel_drops() const {
  tpacket_stats_v3 st{};
  socklen_t len = sizeof st;
  if (sock_fd_ >= 0 && ::getsockopt(sock_fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) drops_ += st.tp_drops;
  return drops_;
}

namespace {

// The nanosecond part may be negative and the sum still comes out right: stamped at 10.9 s and
// seen at 11.02 s gives 1 s - 880 ms = 120 ms.
std::chrono::nanoseconds age_of(const tpacket3_hdr* h, const timespec& now) {
  const auto age = std::chrono::seconds(now.tv_sec - static_cast<time_t>(h->tp_sec)) +
                   std::chrono::nanoseconds(now.tv_nsec - static_cast<long>(h->tp_nsec));
  // A step of the wall clock must not make a datagram look old or future.
  return std::clamp<std::chrono::nanoseconds>(age, std::chrono::nanoseconds(0), std::chrono::seconds(1));
}

// Reads the clock once per block, so ages are measured from the start of the walk. The packet
// count ends the loop, not the next offset.
void walk_block(const tpacket_block_desc* block, const PacketTrace::Handler& handler) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto* base = reinterpret_cast<const std::uint8_t*>(block);
  const auto* h = reinterpret_cast<const tpacket3_hdr*>(base + block->hdr.bh1.offset_to_first_pkt);
  for (std::uint32_t i = 0; i < block->hdr.bh1.num_pkts; ++i) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(h);
    const auto* from = reinterpret_cast<const sockaddr_ll*>(raw + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    const auto type = from->sll_pkttype;
    // Frames addressed to another machine are skipped; broadcast and multicast ones count as
    // received.
    if (type != PACKET_OTHERHOST && type != PACKET_LOOPBACK)
      if (auto d = parse_udp_packet({raw + h->tp_net, h->tp_snaplen}, type == PACKET_OUTGOING)) {
        d->age = age_of(h, now);
        handler(*d);
      }
    h = reinterpret_cast<const tpacket3_hdr*>(raw + h->tp_next_offset);
  }
}

}  // namespace

// Blocks are taken strictly in ring order, wrapping from 31 to 0, the order in which the kernel
// fills them. The acquire load makes the block's contents visible before they are read.
void PacketTrace::run(Handler handler) {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sock_fd_, POLLIN, 0}};
  unsigned current = 0;
  while (!stopping_.load(std::memory_order_relaxed)) {
    auto* block = reinterpret_cast<tpacket_block_desc*>(ring_ + std::size_t{current} * block_size);
    if (!(__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
      // Nothing reads the eventfd, so once stop has written to it poll returns at once until the
      // loop sees the flag.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      continue;
    }
    walk_block(block, handler);
    // From here the kernel may overwrite the block, so this has to follow the last handler call;
    // the release order keeps earlier reads ahead of it.
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    current = (current + 1) % block_count;
  }
}

}  // namespace trelvo
