/*
 * Runs one WireGuard tunnel without doing any I/O: callers pass in packets and buffers and get
 * back a WgResult saying what to do with the bytes. encapsulate seals a packet, or queues it and
 * starts a handshake if there is no usable session. decapsulate dispatches on the message type to
 * the on_ handlers, which check the cheap things first and change session state only after a
 * message has authenticated. Packets queued meanwhile come out one at a time, through decapsulate
 * with an empty datagram, update_timers or later encapsulate calls.
 */
#include "wg/wg.h"

#include <sodium.h>

#include <cstring>

#include "core/log.h"
#include "wg/state.h"

namespace trelvo {

using namespace wg_noise;
namespace wc = wg_crypto;

namespace {

constexpr std::string_view kLog = "Trelvo::wg";

// Rounds up to a multiple of 16: 0 stays 0, 1 becomes 16, 61 becomes 64.
std::size_t padded(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The IP packet inside a decrypted data message, without the padding.
WgResult ip_packet(std::span<std::uint8_t> plain) {
  WgResult r;
  // plain must not be empty; on_data returns before this for a keepalive.
  const int version = plain[0] >> 4;
  if (version == 4 && plain.size() >= 20) {
    // The IPv4 length field counts the header too. A 61-byte packet arrives padded to 64, and this
    // trims it back to 61.
    const std::size_t total = be16(plain.data() + 2);
    if (total < 20 || total > plain.size()) return wg_fail(WgError::InvalidPacket);
    r.op = WgOp::ToTunnelV4;
    r.data = plain.first(total);
    r.source_v4 = std::uint32_t(plain[12]) << 24 | std::uint32_t(plain[13]) << 16 |
                  std::uint32_t(plain[14]) << 8 | plain[15];
    return r;
  }
  if (version == 6 && plain.size() >= 40) {
    // The IPv6 length field leaves out the fixed 40-byte header, so it is added here.
    const std::size_t total = 40 + std::size_t{be16(plain.data() + 4)};
    if (total > plain.size()) return wg_fail(WgError::InvalidPacket);
    r.op = WgOp::ToTunnelV6;
    r.data = plain.first(total);
    return r;
  }
  return wg_fail(WgError::InvalidPacket);
}

std::uint32_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

WgResult wg_fail(WgError e) {
  WgResult r;
  r.op = WgOp::Error;
  r.error = e;
  return r;
}

// The result points into the caller's buffer, so it is good only until that buffer is reused.
WgResult wg_send(std::span<std::uint8_t> out, std::size_t len) {
  WgResult r;
  r.op = WgOp::ToNetwork;
  r.data = out.first(len);
  return r;
}

std::string_view wg_error_name(WgError e) {
  switch (e) {
    case WgError::DuplicateCounter: return "DuplicateCounter";
    case WgError::InvalidCounter: return "InvalidCounter";
    case WgError::WrongIndex: return "WrongIndex";
    case WgError::NoCurrentSession: return "NoCurrentSession";
    case WgError::ConnectionExpired: return "ConnectionExpired";
    case WgError::InvalidPacket: return "InvalidPacket";
    case WgError::InvalidMac: return "InvalidMac";
    case WgError::InvalidAeadTag: return "InvalidAeadTag";
    case WgError::WrongKey: return "WrongKey";
    case WgError::StaleTimestamp: return "StaleTimestamp";
    case WgError::RateLimited: return "RateLimited";
    case WgError::UnexpectedPacket: return "UnexpectedPacket";
    case WgError::BufferTooSmall: return "BufferTooSmall";
  }
  return "Unknown";
}

// Sessions and the identity wipe themselves in their own destructors; these three members do not.
WgState::Impl::~Impl() {
  if (pending) pending->wipe();
  if (cookie) wc::wipe(*cookie);
  clear_queue();
}

bool WgState::Impl::usable(const Keypair* kp, WgTime t) const {
  return kp && t - kp->created < kRejectAfterTime && kp->send_counter < kRejectAfterMessages;
}

Keypair* WgState::Impl::sending_keypair() {
  return usable(current.get(), now()) ? current.get() : nullptr;
}

// Checks the age itself, because timers may not have run since the cookie expired.
std::optional<Mac16> WgState::Impl::live_cookie(WgTime t) const {
  if (cookie && t - cookie_time < kCookieLifetime) return cookie;
  return std::nullopt;
}

void WgState::Impl::clear_queue() {
  for (auto& p : queue) wc::wipe(p.data(), p.size());
  queue.clear();
}

void WgState::Impl::sent(std::size_t bytes) {
  tx_bytes += bytes;
  last_sent = now();
}

// Sends a first try or a retry. Each try has a new index, ephemeral key and timestamp, so a late
// response to an earlier try no longer matches pending and is refused.
WgResult WgState::Impl::initiation(std::span<std::uint8_t> out, bool new_attempt) {
  if (out.size() < kWgInitiationSize) return wg_fail(WgError::BufferTooSmall);
  const WgTime t = now();
  if (pending) pending->wipe();
  // wipe zeroes the contents but leaves the optional set, so a retry keeps the old attempt_start
  // and the 90-second limit keeps running.
  if (new_attempt || !pending) attempt_start = t;
  Initiation init;
  write_initiation(id, new_index(), tai64n_now(), init, out.data());
  // Fills init.mac1, so it has to run before init is copied into pending; on_cookie needs that
  // value to open a reply.
  write_macs(out.data(), kWgInitiationSize, id.mac1_key_peer, live_cookie(t), &init.mac1);
  pending = init;
  init.wipe();
  last_init_sent = t;
  retry_jitter = std::chrono::milliseconds(randombytes_uniform(334));
  sent(kWgInitiationSize);
  return wg_send(out, kWgInitiationSize);
}

// Builds header, padded packet and tag in out, encrypting in place. packet may overlap out, hence
// the memmove. An empty packet makes a keepalive.
WgResult WgState::Impl::seal_packet(Keypair& kp, std::span<const std::uint8_t> packet,
                                    std::span<std::uint8_t> out) {
  const std::size_t body = padded(packet.size());
  const std::size_t len = kWgDataHeaderSize + body + wc::kTag;
  if (out.size() < len) return wg_fail(WgError::BufferTooSmall);
  std::uint8_t* p = out.data();
  store32(p, kTypeData);
  store32(p + 4, kp.remote);
  store64(p + 8, kp.send_counter);
  // The keepalive is empty and may carry no buffer at all.
  if (!packet.empty()) std::memmove(p + kWgDataHeaderSize, packet.data(), packet.size());
  // Padding is zeroed so that old contents of the buffer are not sent to the peer.
  std::memset(p + kWgDataHeaderSize + packet.size(), 0, body - packet.size());
  wc::seal(kp.keys.send, kp.send_counter, wc::Bytes(p + kWgDataHeaderSize, body), {},
           p + kWgDataHeaderSize);
  ++kp.send_counter;
  const WgTime t = now();
  // Only the initiator renews a session by age or count, which keeps both ends from starting a
  // handshake at the same moment. The flag is acted on in timers.
  if (kp.initiator && (t - kp.created >= kRekeyAfterTime || kp.send_counter >= kRekeyAfterMessages))
    want_rekey = true;
  // Keeps the time of the oldest unanswered data; later packets must not push the dead-peer limit
  // back. Keepalives expect no answer and do not count.
  if (!packet.empty() && !awaiting_reply) awaiting_reply = t;
  sent(len);
  return wg_send(out, len);
}

// Releases one packet per call. An empty result tells the caller that there is nothing more to
// send for now.
WgResult WgState::Impl::release_queued(std::span<std::uint8_t> out) {
  Keypair* kp = sending_keypair();
  if (!kp || queue.empty()) return WgResult{};
  std::vector<std::uint8_t> packet = std::move(queue.front());
  queue.pop_front();
  WgResult r = seal_packet(*kp, packet, out);
  wc::wipe(packet.data(), packet.size());
  return r;
}

// nullopt means carry on with the handshake; a value is the result to return instead. Each call
// counts one message against the limiter, so it comes after the mac1 check, and stray datagrams do
// not add to the load.
std::optional<WgResult> WgState::Impl::cookie_if_loaded(std::span<const std::uint8_t> ip,
                                                         std::span<const std::uint8_t> msg,
                                                         std::span<std::uint8_t> out) {
  if (!limiter || !limiter->count_and_check_load()) return std::nullopt;
  const Mac16 c = limiter->cookie_for(ip);
  // A valid mac2 shows that the sender received the cookie made for this address, so it is served
  // even under load.
  if (mac2_ok(msg.data(), msg.size(), c)) return std::nullopt;
  if (out.size() < kWgCookieReplySize) return wg_fail(WgError::BufferTooSmall);
  // Initiations and responses both carry the sender's index at byte 4, so one reply path serves
  // both.
  write_cookie_reply(load32(msg.data() + 4), c, msg.data() + msg.size() - 32, id.cookie_key_own,
                     out.data());
  // Adds to the byte count without touching last_sent, so a cookie reply does not put off a
  // keepalive.
  tx_bytes += kWgCookieReplySize;
  return wg_send(out, kWgCookieReplySize);
}

WgResult WgState::Impl::on_initiation(std::span<const std::uint8_t> ip,
                                      std::span<const std::uint8_t> msg,
                                      std::span<std::uint8_t> out) {
  // The hash check and the load check come before read_initiation, which does the costly curve
  // work.
  if (!mac1_ok(msg.data(), msg.size(), id.mac1_key_own)) return wg_fail(WgError::InvalidMac);
  if (auto c = cookie_if_loaded(ip, msg, out)) return *c;
  if (out.size() < kWgResponseSize) return wg_fail(WgError::BufferTooSmall);
  Received rx;
  if (auto err = read_initiation(id, msg.data(), rx)) return wg_fail(*err);
  const WgTime t = now();
  std::optional<WgError> refusal;
  // Timestamps are big-endian, so comparing bytes compares times. An equal one is refused too,
  // which stops a replayed initiation.
  if (last_timestamp && std::memcmp(rx.timestamp.data(), last_timestamp->data(), 12) <= 0)
    refusal = WgError::StaleTimestamp;
  else if (last_consumed && t - *last_consumed < kWgInitiationInterval)
    refusal = WgError::RateLimited;
  if (refusal) {
    rx.wipe();
    return wg_fail(*refusal);
  }
  // Recorded only for an authenticated, accepted initiation, so a refused one cannot block later
  // ones.
  last_timestamp = rx.timestamp;
  last_consumed = t;
  auto kp = std::make_unique<Keypair>();
  kp->local = new_index();
  kp->remote = rx.peer_sender;
  kp->created = t;
  write_response(id, rx, kp->local, out.data(), kp->keys);
  write_macs(out.data(), kWgResponseSize, id.mac1_key_peer, live_cookie(t), nullptr);
  // The session waits in next, since nothing yet shows that the initiator got our response. An
  // unconfirmed session already there is destroyed.
  next = std::move(kp);
  sent(kWgResponseSize);
  return wg_send(out, kWgResponseSize);
}

// Completes a handshake we started. The index checks come first and cost almost nothing; pending
// survives every error return, so the real response can still arrive.
WgResult WgState::Impl::on_response(std::span<const std::uint8_t> ip,
                                    std::span<const std::uint8_t> msg,
                                    std::span<std::uint8_t> out) {
  const std::uint32_t receiver = load32(msg.data() + 8);
  if (receiver >> 8 != local_index) return wg_fail(WgError::WrongIndex);
  if (!pending || pending->sender != receiver) return wg_fail(WgError::UnexpectedPacket);
  if (!mac1_ok(msg.data(), msg.size(), id.mac1_key_own)) return wg_fail(WgError::InvalidMac);
  if (auto c = cookie_if_loaded(ip, msg, out)) return *c;
  // Checked before the handshake is consumed, because the confirming keepalive at the end needs
  // this much room.
  if (out.size() < kWgKeepaliveSize) return wg_fail(WgError::BufferTooSmall);
  auto kp = std::make_unique<Keypair>();
  if (auto err = read_response(id, *pending, msg.data(), kp->keys)) return wg_fail(*err);
  const WgTime t = now();
  kp->local = receiver;
  kp->remote = load32(msg.data() + 4);
  kp->created = t;
  kp->initiator = true;
  // Each retry has its own index, so this response answers the latest try and last_init_sent is
  // the right starting point.
  rtt_ms = whole_ms(t - last_init_sent);
  pending->wipe();
  pending.reset();
  previous = std::move(current);
  current = std::move(kp);
  // A session we answered meanwhile stays in next: the peer may be using it.
  last_handshake = t;
  awaiting_reply.reset();
  want_rekey = false;
  log_debug(kLog, "handshake completed as initiator (index {})", receiver);
  // Confirm the session to the responder: a waiting packet, else a keepalive.
  if (!queue.empty() && kWgDataOverhead + padded(queue.front().size()) <= out.size())
    return release_queued(out);
  return seal_packet(*current, {}, out);
}

// Only stores the cookie. The next initiation carries it in mac2; nothing is resent right away.
WgResult WgState::Impl::on_cookie(std::span<const std::uint8_t> msg) {
  const std::uint32_t receiver = load32(msg.data() + 4);
  if (receiver >> 8 != local_index) return wg_fail(WgError::WrongIndex);
  if (!pending || pending->sender != receiver) return wg_fail(WgError::UnexpectedPacket);
  Mac16 c;
  // The reply is bound to the mac1 of our latest initiation, so one made for another message does
  // not open.
  if (!read_cookie_reply(msg.data(), id.cookie_key_peer, pending->mac1, c))
    return wg_fail(WgError::InvalidAeadTag);
  cookie = c;
  cookie_time = now();
  wc::wipe(c);
  return WgResult{};
}

WgResult WgState::Impl::on_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out) {
  const std::uint32_t receiver = load32(msg.data() + 4);
  if (receiver >> 8 != local_index) return wg_fail(WgError::WrongIndex);
  Keypair* kp = nullptr;
  // The index picks the session, so packets that arrive out of order around a key change still
  // find their keys.
  for (Keypair* k : {current.get(), previous.get(), next.get()})
    if (k && k->local == receiver) kp = k;
  if (!kp) return wg_fail(WgError::NoCurrentSession);
  const WgTime t = now();
  if (t - kp->created >= kRejectAfterTime) return wg_fail(WgError::ConnectionExpired);
  const std::uint64_t counter = load64(msg.data() + 8);
  if (counter >= kRejectAfterMessages) return wg_fail(WgError::InvalidCounter);
  // Turns replays away before any decryption. The window itself moves only at commit, once the tag
  // has been verified.
  switch (kp->replay.check(counter)) {
    case ReplayWindow::Verdict::Duplicate: return wg_fail(WgError::DuplicateCounter);
    case ReplayWindow::Verdict::TooOld: return wg_fail(WgError::InvalidCounter);
    case ReplayWindow::Verdict::Fresh: break;
  }
  const auto cipher = msg.subspan(kWgDataHeaderSize);
  // Relies on decapsulate having refused anything shorter than a keepalive; otherwise the
  // subtraction would wrap.
  const std::size_t plain_len = cipher.size() - wc::kTag;
  if (out.size() < plain_len) return wg_fail(WgError::BufferTooSmall);
  if (!wc::open(kp->keys.recv, counter, cipher, {}, out.data())) return wg_fail(WgError::InvalidAeadTag);
  kp->replay.commit(counter);
  rx_bytes += msg.size();
  // Any authenticated packet, keepalives included, shows that the peer is alive.
  awaiting_reply.reset();
  if (kp == next.get()) {
    // The initiator's first data message confirms the session we answered.
    rtt_ms = whole_ms(t - kp->created);
    // Moving the pointers does not move the Keypair, so kp stays valid and now equals current.
    previous = std::move(current);
    current = std::move(next);
    last_handshake = t;
    log_debug(kLog, "handshake completed as responder (index {})", receiver);
  }
  // 180 - 10 - 5 = 165 seconds: an initiator that is mostly receiving asks for new keys in time,
  // though it sends too little to reach the check in seal_packet.
  if (kp == current.get() && kp->initiator &&
      t - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
    want_rekey = true;
  // Returning before data_received is set keeps two idle peers from answering each other's
  // keepalives forever.
  if (plain_len == 0) return WgResult{};
  data_received = t;
  return ip_packet(out.first(plain_len));
}

Result<std::unique_ptr<WgState>> WgState::create(const WgConfig& config) {
  // new_index shifts this left by 8, so a larger value would lose its top bits.
  if (config.local_index >= (1u << 24)) return fail("the local index does not fit in 24 bits");
  if (!wc::init_crypto()) return fail("the crypto libraries do not offer BLAKE2s");
  auto impl = std::make_unique<Impl>();
  wc::Bytes32 psk{};
  if (config.preshared_key) psk = *config.preshared_key;
  const bool ok = make_identity(config.private_key, config.peer_public, psk, impl->id);
  wc::wipe(psk);
  if (!ok) return fail("the peer public key is not a usable X25519 key");
  impl->keepalive = config.persistent_keepalive;
  // An interval of 0 means off; left in place it would make every timer call send a keepalive.
  if (impl->keepalive == 0) impl->keepalive.reset();
  impl->local_index = config.local_index;
  impl->limiter = config.rate_limiter;
  impl->clock = config.clock ? config.clock : system_clock();
  return std::unique_ptr<WgState>(new WgState(std::move(impl)));
}

WgState::WgState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WgState::~WgState() = default;

// Without force, an initiation less than 5 seconds old suppresses another. With force, one goes
// out at once and the 90-second attempt limit starts again.
WgResult WgState::format_handshake_initiation(std::span<std::uint8_t> out, bool force) {
  Impl& s = *impl_;
  if (!force && s.pending && s.now() - s.last_init_sent < kRekeyTimeout) return WgResult{};
  return s.initiation(out, force);
}

WgResult WgState::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  Keypair* kp = s.sending_keypair();
  if (!kp) {
    // At 128 waiting packets the oldest is wiped and dropped to make room for the new one.
    if (s.queue.size() >= kMaxQueued) {
      wc::wipe(s.queue.front().data(), s.queue.front().size());
      s.queue.pop_front();
    }
    // The packet is copied, so the caller may reuse its buffer. The result is an initiation to
    // send, or nothing if one went out recently.
    s.queue.emplace_back(packet.begin(), packet.end());
    return format_handshake_initiation(out, false);
  }
  if (s.queue.empty()) return s.seal_packet(*kp, packet, out);
  // Older packets go first, so the order the caller gave is kept.
  s.queue.emplace_back(packet.begin(), packet.end());
  // What comes back is the oldest waiting packet, not the one just passed in, so the queue keeps
  // its length.
  return s.release_queued(out);
}

WgResult WgState::decapsulate(std::span<const std::uint8_t> sender_ip,
                              std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  if (datagram.empty()) return s.release_queued(out);
  if (datagram.size() < 4) return wg_fail(WgError::InvalidPacket);
  // Reads the type and its three reserved bytes as one number, so a nonzero reserved byte matches
  // no case. The handlers use fixed offsets and depend on the size checks made here.
  switch (load32(datagram.data())) {
    case kTypeInitiation:
      if (datagram.size() != kWgInitiationSize) break;
      return s.on_initiation(sender_ip, datagram, out);
    case kTypeResponse:
      if (datagram.size() != kWgResponseSize) break;
      return s.on_response(sender_ip, datagram, out);
    case kTypeCookie:
      if (datagram.size() != kWgCookieReplySize) break;
      return s.on_cookie(datagram);
    case kTypeData:
      if (datagram.size() < kWgKeepaliveSize) break;
      return s.on_data(datagram, out);
  }
  return wg_fail(WgError::InvalidPacket);
}

WgResult WgState::update_timers(std::span<std::uint8_t> out) { return impl_->timers(out); }

std::optional<std::chrono::nanoseconds> WgState::time_since_last_handshake() const {
  if (!impl_->last_handshake) return std::nullopt;
  return impl_->now() - *impl_->last_handshake;
}

WgStats WgState::stats() const {
  return WgStats{time_since_last_handshake(), impl_->tx_bytes, impl_->rx_bytes, impl_->rtt_ms};
}

// Initialises the library itself, so it can be called before any WgState exists.
WgKey wg_public_key(const WgKey& private_key) {
  wc::init_crypto();
  WgKey pub{};
  crypto_scalarmult_base(pub.data(), private_key.data());
  return pub;
}

WgKey wg_generate_private_key() {
  wc::init_crypto();
  WgKey k{};
  wc::random_bytes(k);
  return k;
}

}  // namespace trelvo
