// Hot paths of the tunnel: the receive window per datagram, and one multipath send.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "tunnel/receive_window.h"
#include "tunnel/udp_paths.h"

namespace trelvo {
namespace {

// A WireGuard data message of 160 bytes: type 4, the receiver index from byte 4, the counter from
// byte 8, low byte first. Counter 10,000 (0x2710) puts 0x10 in byte 8 and 0x27 in byte 9.
std::vector<std::uint8_t> data_msg(std::uint64_t counter) {
  std::vector<std::uint8_t> d(32 + 128, 0);
  d[0] = 4;
  d[4] = 7;
  for (int i = 0; i < 8; ++i) d[8 + i] = std::uint8_t(counter >> (8 * i));
  return d;
}

void BM_ReceiveWindowInOrder(benchmark::State& state) {
  ReceiveWindow w;
  auto d = data_msg(0);
  std::uint64_t c = 0;
  for (auto _ : state) {
    ++c;
    // Rewriting the counter in place keeps allocation out of the timing. It starts at 1 and rises
    // by one, so each message is the newest yet.
    for (int i = 0; i < 8; ++i) d[8 + i] = std::uint8_t(c >> (8 * i));
    benchmark::DoNotOptimize(update_receive_window(w, d));
  }
}
BENCHMARK(BM_ReceiveWindowInOrder);

void BM_ReceiveWindowCopies(benchmark::State& state) {
  ReceiveWindow w;
  // Both counters are entered before the timing starts, so each timed check asks about a counter
  // already seen, one behind the newest.
  update_receive_window(w, data_msg(10'000));
  const auto d = data_msg(9'999);
  update_receive_window(w, d);
  for (auto _ : state) benchmark::DoNotOptimize(check_receive_window(w, d));
}
BENCHMARK(BM_ReceiveWindowCopies);

void BM_MultipathSend(benchmark::State& state) {
  std::vector<UdpSocket> sinks;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    // Port 0 lets the system choose a free port, which is then read back for open_multipath_paths.
    sinks.push_back(std::move(*UdpSocket::bind(SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0))));
    ports.push_back(sinks.back().local_address()->port);
  }
  auto paths = open_multipath_paths(SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0), ports);
  const std::vector<std::uint8_t> datagram(std::size_t(state.range(0)), 0x42);
  std::vector<std::uint8_t> drain(2048);
  for (auto _ : state) {
    benchmark::DoNotOptimize(send_on_paths(*paths, datagram));
    // Draining without waiting keeps the sinks' buffers from filling up over many iterations; its
    // cost is part of the figure.
    for (auto& s : sinks) (void)s.recv(drain, std::chrono::milliseconds(0));
  }
}
BENCHMARK(BM_MultipathSend)->Arg(128)->Arg(1420);

// What tun-out does with a burst: 64 equal datagrams in one batch, per datagram.
void BM_MultipathBatchSend(benchmark::State& state) {
  std::vector<UdpSocket> sinks;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    sinks.push_back(std::move(*UdpSocket::bind(SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0))));
    ports.push_back(sinks.back().local_address()->port);
  }
  auto paths = open_multipath_paths(SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0), ports);
  const std::size_t size = std::size_t(state.range(0));
  DatagramBatch batch;
  // The sinks are drained in bulk too, so the figure is mostly the sending.
  std::vector<std::uint8_t> drain(DatagramBatch::max_datagrams * 2048);
  // Each slot is its own 2048-byte piece of `drain`, so slot 3 starts at byte 6144, and `sizes`
  // has one entry per slot.
  std::vector<std::span<std::uint8_t>> slots;
  for (std::size_t i = 0; i < DatagramBatch::max_datagrams; ++i)
    slots.push_back(std::span(drain).subspan(i * 2048, 2048));
  std::vector<std::size_t> sizes(slots.size());
  for (auto _ : state) {
    // Datagrams are written straight into the batch's own room, and push then records the length;
    // no second buffer is copied from.
    while (!batch.full()) {
      std::fill_n(batch.room().begin(), size, 0x42);
      batch.push(size);
    }
    send_batch_on_paths(*paths, batch);
    for (auto& s : sinks)
      while (s.recv_waiting(slots, sizes)) {
      }
  }
  // Counts each datagram once although there are three sinks, so the rate is per datagram handed
  // in, not per copy sent.
  state.SetItemsProcessed(state.iterations() * std::int64_t(DatagramBatch::max_datagrams));
}
BENCHMARK(BM_MultipathBatchSend)->Arg(128)->Arg(1420);

}  // namespace
}  // namespace trelvo
