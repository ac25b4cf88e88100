#pragma once
// A named trace of every IPv4 UDP datagram that this machine (its network namespace) sends
// or receives: a packet socket with a kernel filter, read on a thread of its own. The name
// is held by a lock file, so two traces of one name never run at once; the kernel frees
// the lock when its process dies, so a killed run leaves nothing that blocks the next.
#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/result.h"
#include "platform/net.h"

namespace trelvo {

struct UdpDatagram {
  Ipv4 local;
  std::uint16_t local_port = 0;
  Ipv4 remote;
  std::uint16_t remote_port = 0;
  std::uint32_t size = 0;  // UDP payload bytes
  bool sent = false;       // sent by this machine, else received
  std::chrono::nanoseconds age{0};  // how long before the handler saw it the kernel did
};

// One captured IPv4 packet, network header first. None unless it is the first (or only)
// fragment of a UDP datagram with complete headers.
std::optional<UdpDatagram> parse_udp_packet(std::span<const std::uint8_t> packet, bool sent);

// "/run/trelvo/<name>.lock".
std::filesystem::path trace_lock_path(const std::string& session_name);

class PacketTrace {
 public:
  using Handler = std::function<void(const UdpDatagram&)>;

  // Takes the session name, opens the packet socket and starts the thread `thread_name`,
  // which calls `handler` for every datagram. Error code EEXIST: a live process holds the
  // name (the text names it); any other code is the errno of the step that failed.
  static Result<std::unique_ptr<PacketTrace>> start(const std::string& session_name,
                                                    const std::string& thread_name, Handler handler);
  PacketTrace(const PacketTrace&) = delete;
  PacketTrace& operator=(const PacketTrace&) = delete;
  ~PacketTrace();  // stops like stop()

  // Wakes the thread, joins it, closes the socket and gives the name back.
  void stop();

  // The process that held the name before a run that was killed, when one did.
  std::optional<std::uint32_t> recovered_from() const { return recovered_from_; }
  // CPU time the trace thread has used so far.
  std::chrono::nanoseconds thread_cpu_time() const;
  // Datagrams the kernel dropped because the thread fell behind.
  std::uint64_t kernel_drops() const;

 private:
  PacketTrace() = default;
  void run(Handler handler);

  int lock_fd_ = -1;
  std::filesystem::path lock_path_;
  int sock_fd_ = -1;
  int wake_fd_ = -1;
  std::uint8_t* ring_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::thread::native_handle_type handle_{};
  std::optional<std::uint32_t> recovered_from_;
  mutable std::atomic<std::uint64_t> drops_{0};
};

}  // namespace trelvo
