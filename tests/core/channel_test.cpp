/*
 * Exercises a channel with copyable senders and one receiver across threads: order, timeouts,
 * disconnection and teardown. A receiver sees the end once no sender is left and the queue is
 * empty, so the tests drop senders by assigning an empty Sender over them. A sender sees the end
 * when send() returns false.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace trelvo {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SeveralProducersDeliverEverythingInPerSenderOrder) {
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, s = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.send({p, i}));
    });
  // While this sender lived, the receive loop below would block forever instead of ending.
  tx = Sender<std::pair<int, int>>();  // only the producers' copies remain
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    ASSERT_EQ(v->second, next[v->first]) << "producer " << v->first;
    ++next[v->first];
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(Channel, TimedReceiveTimesOutThenGetsALateValue) {
  auto [tx, rx] = make_channel<int>();
  int out = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(30ms, out), RecvStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(rx.try_recv());

  std::thread late([s = tx] {
    std::this_thread::sleep_for(20ms);
    s.send(7);
  });
  EXPECT_EQ(rx.recv_timeout(5s, out), RecvStatus::Ok);
  EXPECT_EQ(out, 7);
  late.join();
}

TEST(Channel, DisconnectedOnlyAfterEverySenderIsGoneAndTheQueueIsDrained) {
  auto [tx, rx] = make_channel<int>();
  auto copy = tx;
  tx.send(1);
  tx = Sender<int>();
  int out = 0;
  EXPECT_EQ(rx.recv_timeout(1ms, out), RecvStatus::Ok);
  EXPECT_EQ(rx.recv_timeout(1ms, out), RecvStatus::Timeout);  // a copy is still alive
  copy.send(2);
  copy = Sender<int>();
  EXPECT_EQ(rx.recv_timeout(1ms, out), RecvStatus::Ok);
  EXPECT_EQ(out, 2);
  // With both senders gone and 2 already taken out, the result is Disconnected, not Timeout.
  EXPECT_EQ(rx.recv_timeout(1s, out), RecvStatus::Disconnected);
  EXPECT_FALSE(rx.recv());
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  std::thread dropper([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    s = Sender<int>();
  });
  int out = 0;
  // The sender goes after about 20 ms, so a receiver that failed to wake would report Timeout
  // after 10 s instead.
  EXPECT_EQ(rx.recv_timeout(10s, out), RecvStatus::Disconnected);
  dropper.join();
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  // A default-constructed sender belongs to no channel, so its send simply reports failure.
  EXPECT_FALSE(Sender<int>().send(3));
}

// A queued message may carry a sender of its own channel (a reply address);
// dropping the receiver must not deadlock on the channel's lock.
struct Msg {
  // Msg is still incomplete here, so Sender<T> must not need the full type just to be a member.
  Sender<Msg> reply;
};

TEST(Channel, DroppingTheReceiverReleasesQueuedSendersOfTheSameChannel) {
  auto [tx, rx] = make_channel<Msg>();
  ASSERT_TRUE(tx.send(Msg{tx}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(Msg{}));
}

}  // namespace
}  // namespace trelvo
