#pragma once
// Which watched process a traced flow belongs to, for the trace thread. The game's sockets
// are looked at again when the watched set has changed since the last look, when the look
// is older than max_age (a socket whose process exited may have been taken by another one),
// and when a datagram shows up on a port no socket had (at most once per interval, so
// traffic nobody receives cannot make it look per datagram). The kernel's answer for a flow
// (which socket it delivers the flow to, and whose that is) is kept until the next look, so
// a steady flow costs a hash lookup per datagram.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "discovery/flow.h"
#include "platform/game_sockets.h"

namespace trelvo {

struct FlowKey {
  std::uint64_t addresses = 0;  // local, remote
  std::uint32_t ports = 0;      // local, remote
  explicit FlowKey(const UdpEnds& e)
      : addresses(std::uint64_t(e.local.value) << 32 | e.remote.value),
        ports(std::uint32_t(e.local_port) << 16 | e.remote_port) {}
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const {
    return std::hash<std::uint64_t>{}(k.addresses ^ (std::uint64_t(k.ports) * 0x9E3779B97F4A7C15ull));
  }
};

// `Sockets` is GameSockets on the live system: may_hold, port_in_use and holder.
template <class Sockets>
class FlowOwnersOf {
 public:
  using Build = std::function<Sockets(const std::set<std::uint32_t>& watched)>;
  using Watched = std::function<std::set<std::uint32_t>()>;

  FlowOwnersOf(Build build, Watched watched, std::chrono::milliseconds min_interval = std::chrono::seconds(1),
               std::chrono::milliseconds max_age = std::chrono::seconds(10))
      : build_(std::move(build)), watched_(std::move(watched)), min_interval_(min_interval), max_age_(max_age) {}

  // The watched process holding the socket the flow is delivered to; none when that socket
  // is not the game's.
  std::optional<std::uint32_t> owner(const UdpEnds& ends, std::uint64_t generation, TimePoint now) {
    if (!sockets_ || generation != generation_ || now - built_at_ >= max_age_) rebuild(generation, now);
    if (!sockets_->may_hold(ends.local_port)) {
      if (sockets_->port_in_use(ends.local_port) || now - built_at_ < min_interval_) return std::nullopt;
      rebuild(generation, now);
      if (!sockets_->may_hold(ends.local_port)) return std::nullopt;
    }
    if (answers_.size() >= kMaxAnswers) answers_.clear();  // a flood of flows on a game port
    auto [it, fresh] = answers_.try_emplace(FlowKey(ends));
    if (fresh) it->second = sockets_->holder(ends);
    return it->second;
  }
  std::uint64_t rebuilds() const { return rebuilds_; }

 private:
  static constexpr std::size_t kMaxAnswers = 4096;

  void rebuild(std::uint64_t generation, TimePoint now) {
    sockets_.reset();
    answers_.clear();
    sockets_.emplace(build_(watched_ ? watched_() : std::set<std::uint32_t>{}));
    built_at_ = now;
    generation_ = generation;
    ++rebuilds_;
  }

  Build build_;
  Watched watched_;
  std::chrono::milliseconds min_interval_;
  std::chrono::milliseconds max_age_;
  std::optional<Sockets> sockets_;
  std::unordered_map<FlowKey, std::optional<std::uint32_t>, FlowKeyHash> answers_;
  TimePoint built_at_{};
  std::uint64_t generation_ = 0;
  std::uint64_t rebuilds_ = 0;
};

using FlowOwners = FlowOwnersOf<GameSockets>;

}  // namespace trelvo
