/*
 * Does the time-driven work of a tunnel, at most one datagram per call: expire old keys, retry or
 * give up a handshake, start a new one, then send queued packets or a keepalive. It acts only when
 * called, so its precision is that of the caller's polling.
 */
#include "core/log.h"
#include "wg/state.h"

namespace trelvo {
namespace {

bool expired(const std::unique_ptr<Keypair>& kp, WgTime t) {
  return kp && t - kp->created >= kRejectAfterTime;
}

}  // namespace

WgResult WgState::Impl::timers(std::span<std::uint8_t> out) {
  const WgTime t = now();
  // Keys past their life are destroyed whether or not anything replaced them.
  for (auto* slot : {&previous, &current, &next})
    if (expired(*slot, t)) slot->reset();
  if (cookie && t - cookie_time >= kCookieLifetime) {
    wg_crypto::wipe(*cookie);
    cookie.reset();
  }

  if (pending) {
    if (t - attempt_start >= kRekeyAttemptTime) {
      // Resetting the optional alone would leave the ephemeral key in memory.
      pending->wipe();
      pending.reset();
      clear_queue();
      awaiting_reply.reset();
      log_debug("Trelvo::wg", "handshake attempts gave up after {} s", kRekeyAttemptTime.count());
      return wg_fail(WgError::ConnectionExpired);
    }
    // The jitter is 0 to 333 ms, so a retry comes 5 to 5.333 seconds after the last try.
    if (t - last_init_sent >= kRekeyTimeout + retry_jitter) return initiation(out, false);
  } else {
    // Data unanswered for 10 + 5 = 15 seconds counts as a lost session.
    const bool dead_peer = awaiting_reply && t - *awaiting_reply >= kKeepaliveTimeout + kRekeyTimeout;
    if (want_rekey || dead_peer) {
      want_rekey = false;
      awaiting_reply.reset();
      return initiation(out, true);
    }
  }

  Keypair* kp = sending_keypair();
  if (!kp) {
    // A persistent keepalive with no session starts one, as sending anything would.
    if (keepalive && !pending && (!last_sent || t - *last_sent >= std::chrono::seconds(*keepalive)))
      return initiation(out, true);
    return WgResult{};
  }
  if (!queue.empty()) return release_queued(out);
  const bool persistent = keepalive && (!last_sent || t - *last_sent >= std::chrono::seconds(*keepalive));
  // The peer sent data and we have sent nothing since, so after 10 seconds an empty packet tells
  // it we are alive.
  const bool passive = data_received && (!last_sent || *last_sent < *data_received) &&
                       t - *data_received >= kKeepaliveTimeout;
  if (persistent || passive) return seal_packet(*kp, {}, out);
  return WgResult{};
}

}  // namespace trelvo
