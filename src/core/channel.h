#pragma once
// Multi-producer channel with timed receive. Senders are copyable; when every
// sender is gone the receiver sees Disconnected, and when the receiver is gone
// send() returns false.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace trelvo {

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Ok, Timeout, Disconnected };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : c_(std::move(c)) { attach(); }
  Sender(const Sender& o) : c_(o.c_) { attach(); }
  Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Sender() { detach(); }

  bool send(T value) const {
    if (!c_) return false;
    {
      std::lock_guard lock(c_->mu);
      if (!c_->receiver_alive) return false;
      c_->queue.push_back(std::move(value));
    }
    c_->cv.notify_one();
    return true;
  }
  bool valid() const { return c_ != nullptr; }

 private:
  void attach() {
    if (!c_) return;
    std::lock_guard lock(c_->mu);
    ++c_->senders;
  }
  void detach() {
    if (!c_) return;
    {
      std::lock_guard lock(c_->mu);
      --c_->senders;
    }
    c_->cv.notify_all();
    c_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> c_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : c_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    c_ = std::move(o.c_);
    return *this;
  }
  ~Receiver() { close(); }

  std::optional<T> try_recv() {
    std::lock_guard lock(c_->mu);
    return pop();
  }

  // Waits up to `timeout` for one value.
  RecvStatus recv_timeout(std::chrono::milliseconds timeout, T& out) {
    std::unique_lock lock(c_->mu);
    c_->cv.wait_for(lock, timeout, [&] { return !c_->queue.empty() || c_->senders == 0; });
    if (auto v = pop()) {
      out = std::move(*v);
      return RecvStatus::Ok;
    }
    return c_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
  }

  // Blocks until a value arrives; nullopt once every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(c_->mu);
    c_->cv.wait(lock, [&] { return !c_->queue.empty() || c_->senders == 0; });
    return pop();
  }

 private:
  std::optional<T> pop() {
    if (c_->queue.empty()) return std::nullopt;
    T v = std::move(c_->queue.front());
    c_->queue.pop_front();
    return v;
  }
  // The queued values are destroyed outside the lock: one may hold a Sender of
  // this very channel, whose destructor takes the lock.
  void close() {
    if (!c_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(c_->mu);
      c_->receiver_alive = false;
      dropped.swap(c_->queue);
    }
  }
  std::shared_ptr<detail::ChannelCore<T>> c_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace trelvo
