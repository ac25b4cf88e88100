// One full status line (600 history pairs, 200 events, route tests, 50 flows): built, written
// to a socket, read back and parsed, as the helper and the window do four times a second.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/pipe.h"
#include "worker/messages.h"

namespace {

using namespace trelvo;

// Fills the lists up to the program's own limits, so the benchmark line grows along with them if
// they are raised.
EngineState full_state() {
  EngineState s;
  s.status = EngineStatus::active();
  s.message = "Connected to Frankfurt";
  s.game = "Counter-Strike 2";
  s.region = "Europe West";
  s.relay_label = "Frankfurt";
  s.relay_endpoint = "198.51.100.20:51820";
  s.backups = {"Paris", "Amsterdam"};
  s.routes = {"155.133.224.0/24", "155.133.226.0/24", "162.254.197.0/24"};
  // The values cycle with periods 7 and 3 (18.25 to 20.47, and 0, 0.5, 1), so the text holds
  // numbers of varying length and not one repeated pair.
  for (int i = 0; i < int(max_history_entries); ++i) s.history.emplace_back(18.25 + (i % 7) * 0.37, 0.5 * (i % 3));
  s.live = ProbeStats{600, 598, 18.4, 24.9, 1.37, 0.33};
  s.handshake_age_s = 41;
  s.handshake_rtt_ms = 19;
  s.game_tx_pps = 64.3;
  s.game_rx_pps = 63.9;
  s.game_tx_total = 1234567;
  s.game_rx_total = 1230001;
  s.down_loss_pct = 0.12;
  s.route_install_ms = 7;
  s.connected_at = 1765880000;
  for (int i = 0; i < 3; ++i)
    s.tests.push_back(RouteTest{"Relay " + std::to_string(i), "eu-west", "198.51.100.2" + std::to_string(i) + ":51820",
                                ProbeStats{10, 10, 18.0 + i, 22.0 + i, 1.1, 0}, 21.5, std::nullopt});
  s.mtu = 1400;
  s.copies = 2;
  for (int i = 0; i < int(max_engine_events); ++i)
    s.events.push_back("12:34:56 Relay Frankfurt: median 18.4 ms (p95 24.9, jitter 1.4, loss 0%), event " +
                       std::to_string(i));
  return s;
}

// Fifty different servers, .1 to .50, with the last value falling from 63.5 to 14.5.
DiscoverySnap full_snap() {
  DiscoverySnap d;
  d.running = true;
  d.phase = DiscoveryPhase::Match;
  for (int i = 0; i < 50; ++i)
    d.flows.push_back(SnapFlow{*Ipv4::parse("155.133.226." + std::to_string(i + 1)), 27015, 63.5 - i});
  // Both server lists are taken from `flows`, so they have to be filled after it.
  d.match_servers = {d.flows[0].server};
  for (int i = 0; i < 5; ++i) d.top_servers.push_back(d.flows[std::size_t(i)].server);
  return d;
}

void BM_StatusLineRoundTrip(benchmark::State& state) {
  const EngineState s = full_state();
  const DiscoverySnap d = full_snap();
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  // Asks for 4 MiB each way so that a long line passes with few waits; the kernel may grant less,
  // so the code does not depend on it.
  int size = 4 * 1024 * 1024;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  LineReader reader(sv[1]);
  std::string line;
  std::size_t length = 0;
  for (auto _ : state) {
    std::string text = from_worker_line(s, d);
    length = text.size();
    // Written from a second thread because a line larger than the socket's buffers would block the
    // writer until someone reads. The cost of starting the thread is part of the figure.
    std::thread writer([&] { (void)write_pipe_line(sv[0], text); });
    // SkipWithError does not leave this pass, so the join below is still reached. Returning before
    // it would destroy a running thread and end the program, and the thread also uses `text` by
    // reference.
    if (reader.read_line(line) != LineReader::Outcome::Line) state.SkipWithError("read failed");
    auto back = deserialize_from_worker(line);
    writer.join();
    if (!back) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(back);
  }
  // The input does not change between passes, so the last length stands for them all.
  state.counters["line_bytes"] = double(length);
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_StatusLineRoundTrip)->Unit(benchmark::kMicrosecond);

// The building step alone, from the same input; the gap to the round trip is the socket, the
// thread and the parsing.
void BM_StatusLineWriteOnly(benchmark::State& state) {
  const EngineState s = full_state();
  const DiscoverySnap d = full_snap();
  for (auto _ : state) benchmark::DoNotOptimize(from_worker_line(s, d));
}
BENCHMARK(BM_StatusLineWriteOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
