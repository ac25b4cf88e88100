// decapsulate on a live session: raw datagrams, real data messages changed in one
// byte, replays, timers. Nothing crashes and a forged datagram is never delivered.
#include "wg_pair.h"

using namespace trelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::WgPair pair;  // fresh for each input, so that a finding reproduces from its bytes alone
  std::vector<std::uint8_t> out(65600), sealed(65600);
  fuzz::Input in(data, size);
  std::vector<std::uint8_t> last;
  bool queued = false;  // the relay holds packets from a time without a session: they go first
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    auto piece = in.piece();
    switch (op % 6) {
      case 0: {  // raw bytes from the network, to either side
        WgState& s = op & 0x80 ? *pair.client : *pair.relay;
        auto r = s.decapsulate(fuzz::WgPair::ip, piece, out);
        fuzz::require(r.op != WgOp::ToTunnelV4 && r.op != WgOp::ToTunnelV6, "raw bytes are never delivered");
        break;
      }
      case 1: {  // a real data message, one byte changed: refused
        auto pkt = fuzz::ipv4_packet(piece, 0x0a420001);
        auto r = pair.relay->encapsulate(pkt, sealed);
        if (r.op != WgOp::ToNetwork || r.data.size() < 17 || r.data[0] != 4) {  // not a data message: queued
          queued = true;
          break;
        }
        std::vector<std::uint8_t> d(r.data.begin(), r.data.end());
        const std::size_t at = piece.empty() ? 0 : piece[0] % d.size();
        d[at] ^= static_cast<std::uint8_t>(1 + (op >> 3));
        auto got = pair.client->decapsulate(fuzz::WgPair::ip, d, out);
        fuzz::require(got.op == WgOp::Error, "a changed data message is refused");
        break;
      }
      case 2: {  // a real data message arrives, then its replay is refused
        auto pkt = fuzz::ipv4_packet(piece, 0x0a420001);
        auto r = pair.relay->encapsulate(pkt, sealed);
        if (r.op != WgOp::ToNetwork || r.data[0] != 4) {
          queued = true;
          break;
        }
        last.assign(r.data.begin(), r.data.end());
        auto got = pair.client->decapsulate(fuzz::WgPair::ip, last, out);
        if (got.op == WgOp::ToTunnelV4 && !queued)
          fuzz::require(std::equal(pkt.begin(), pkt.end(), got.data.begin(), got.data.end()), "the packet arrives as sent");
        if (got.op != WgOp::Error)
          fuzz::require(pair.client->decapsulate(fuzz::WgPair::ip, last, out).op == WgOp::Error, "a replay is refused");
        break;
      }
      case 3:  // time passes, timers run
        pair.clock->advance(std::chrono::milliseconds(op * 40 + (piece.empty() ? 0 : piece[0]) * 1000));
        (void)pair.client->update_timers(out);
        (void)pair.relay->update_timers(out);
        break;
      case 4:  // a fresh handshake
        if (pair.handshake()) queued = false;
        break;
      default: {  // the empty datagram: release what is queued
        (void)pair.client->encapsulate(fuzz::ipv4_packet(piece, 0x0a420002), sealed);
        (void)pair.client->decapsulate(fuzz::WgPair::ip, {}, out);
        break;
      }
    }
  }
  return 0;
}
