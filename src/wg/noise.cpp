/*
 * Builds and parses the handshake messages byte by byte. Both sides carry a chain key and a
 * transcript hash through the same sequence of mixing steps, so the order of the calls is part of
 * the protocol: one step out of place and the next tag fails to open. An initiator runs
 * write_initiation and later read_response; a responder runs read_initiation and then
 * write_response, with Initiation and Received holding the state in between. The macs are added
 * afterwards, over the finished bytes.
 */
#include "wg/noise.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

namespace trelvo::wg_noise {
namespace {

using namespace wg_crypto;

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Computed on the first call and then shared, so init_crypto has to have run before the first
// handshake or identity.
const Bytes32& initial_chain() {
  static const Bytes32 c = hash(text(kConstruction));
  return c;
}

const Bytes32& initial_hash() {
  static const Bytes32 h = hash(initial_chain(), text(kIdentifier));
  return h;
}

void mix_hash(Bytes32& h, Bytes data) { h = hash(h, data); }

// The chain is both the key and the first output, so each input depends on all those mixed in
// before it.
void mix_key(Bytes32& chain, Bytes input) { kdf(chain, input, &chain); }

// The private key is raw random bytes; crypto_scalarmult_base clamps the scalar itself. The public
// half goes straight into the message buffer.
void new_ephemeral(Bytes32& priv, std::uint8_t* pub) {
  random_bytes(priv);
  crypto_scalarmult_base(pub, priv.data());
}

// (chain, key) = KDF2(chain, DH(priv, pub)); false for a low-order point.
bool mix_dh(Bytes32& chain, const Bytes32& priv, const std::uint8_t* pub, Bytes32* key) {
  // On failure neither chain nor key is written, so a caller that sees false must not use key.
  Bytes32 p, shared;
  std::memcpy(p.data(), pub, 32);
  const bool ok = dh(priv, p, shared);
  if (ok) {
    if (key)
      kdf(chain, shared, &chain, key);
    else
      mix_key(chain, shared);
  }
  wipe(shared);
  return ok;
}

}  // namespace

// Clearing the object as raw bytes, here and in the three wipe methods below, works because the
// fields are plain arrays and integers. A member that owns memory, such as a vector, would be
// corrupted by it.
Identity::~Identity() { wg_crypto::wipe(this, sizeof *this); }

void Initiation::wipe() { wg_crypto::wipe(this, sizeof *this); }
void Received::wipe() { wg_crypto::wipe(this, sizeof *this); }
void SessionKeys::wipe() { wg_crypto::wipe(this, sizeof *this); }

// Does the work that depends only on long-lived keys, so a handshake starts from stored hashes and
// skips one DH. On false, id is only partly filled and must not be used.
bool make_identity(const Bytes32& priv, const Bytes32& peer_pub, const Bytes32& psk, Identity& id) {
  id.priv = priv;
  crypto_scalarmult_base(id.pub.data(), priv.data());
  id.peer_pub = peer_pub;
  id.psk = psk;
  if (!dh(priv, peer_pub, id.static_shared)) return false;
  id.hash_as_initiator = hash(initial_hash(), peer_pub);
  id.hash_as_responder = hash(initial_hash(), id.pub);
  // The peer keys serve messages we send and cookie replies we open; our own serve messages we
  // receive and cookie replies we write.
  id.mac1_key_peer = hash(text(kLabelMac1), peer_pub);
  id.mac1_key_own = hash(text(kLabelMac1), id.pub);
  id.cookie_key_peer = hash(text(kLabelCookie), peer_pub);
  id.cookie_key_own = hash(text(kLabelCookie), id.pub);
  return true;
}

// Layout: type at 0, sender index at 4, ephemeral key at 8, sealed static key at 40 (32 + 16 tag),
// sealed timestamp at 88 (12 + 16 tag), macs from 116 to 148.
void write_initiation(const Identity& id, std::uint32_t sender, const Tai64n& ts, Initiation& out,
                      std::uint8_t* msg) {
  // Also zeroes the three bytes after the type, which the receiver reads together with it as one
  // 32-bit number.
  std::memset(msg, 0, kWgInitiationSize);
  msg[0] = kTypeInitiation;
  store32(msg + 4, sender);
  out.sender = sender;
  out.chain = initial_chain();
  out.hash = id.hash_as_initiator;
  std::uint8_t* eph = msg + 8;
  new_ephemeral(out.eph_priv, eph);
  mix_key(out.chain, Bytes(eph, 32));
  mix_hash(out.hash, Bytes(eph, 32));
  Bytes32 key;
  mix_dh(out.chain, out.eph_priv, id.peer_pub.data(), &key);
  // Nonce 0 is fine here because each derived key seals one message only. The hash goes in as
  // associated data before the ciphertext is mixed into it, and the reader has to follow the same
  // order.
  seal(key, 0, id.pub, out.hash, msg + 40);
  mix_hash(out.hash, Bytes(msg + 40, 48));
  kdf(out.chain, id.static_shared, &out.chain, &key);
  seal(key, 0, ts, out.hash, msg + 88);
  mix_hash(out.hash, Bytes(msg + 88, 28));
  wipe(key);
}

// Repeats the steps of write_initiation from the other end: our private key with the peer's
// ephemeral key gives the secret the sender got from its ephemeral key and our public one.
std::optional<WgError> read_initiation(const Identity& id, const std::uint8_t* msg, Received& out) {
  out.peer_sender = load32(msg + 4);
  out.chain = initial_chain();
  out.hash = id.hash_as_responder;
  std::memcpy(out.peer_eph.data(), msg + 8, 32);
  mix_key(out.chain, out.peer_eph);
  mix_hash(out.hash, out.peer_eph);
  Bytes32 key, peer_static;
  std::optional<WgError> err;
  if (!mix_dh(out.chain, id.priv, out.peer_eph.data(), &key)) {
    err = WgError::InvalidPacket;
  } else if (!open(key, 0, Bytes(msg + 40, 48), out.hash, peer_static.data())) {
    err = WgError::InvalidAeadTag;
  } else if (!equal(peer_static, id.peer_pub)) {
    // The message opened, which takes only our public key, but the static key sealed inside is not
    // the configured peer's.
    err = WgError::WrongKey;
  } else {
    mix_hash(out.hash, Bytes(msg + 40, 48));
    kdf(out.chain, id.static_shared, &out.chain, &key);
    if (!open(key, 0, Bytes(msg + 88, 28), out.hash, out.timestamp.data()))
      err = WgError::InvalidAeadTag;
    else
      mix_hash(out.hash, Bytes(msg + 88, 28));
  }
  wipe(key);
  // A failed read leaves no half-advanced chain behind for write_response to use by mistake.
  if (err) out.wipe();
  return err;
}

// Layout: type at 0, our index at 4, the peer's index at 8, ephemeral key at 12, a bare tag at 44,
// macs from 60 to 92. Consumes rx, so one initiation gives one response.
void write_response(const Identity& id, Received& rx, std::uint32_t sender, std::uint8_t* msg,
                    SessionKeys& keys) {
  std::memset(msg, 0, kWgResponseSize);
  msg[0] = kTypeResponse;
  store32(msg + 4, sender);
  store32(msg + 8, rx.peer_sender);
  Bytes32 eph_priv, tau, key;
  std::uint8_t* eph = msg + 12;
  new_ephemeral(eph_priv, eph);
  mix_key(rx.chain, Bytes(eph, 32));
  mix_hash(rx.hash, Bytes(eph, 32));
  // The results go unchecked because both points have already passed dh: peer_eph in
  // read_initiation and peer_pub in make_identity.
  mix_dh(rx.chain, eph_priv, rx.peer_eph.data(), nullptr);
  mix_dh(rx.chain, eph_priv, id.peer_pub.data(), nullptr);
  kdf(rx.chain, id.psk, &rx.chain, &tau, &key);
  mix_hash(rx.hash, tau);
  // Nothing is encrypted; the 16-byte tag alone proves that we reached the same chain and
  // transcript, preshared key included.
  seal(key, 0, {}, rx.hash, msg + 44);
  mix_hash(rx.hash, Bytes(msg + 44, 16));
  // The first output carries initiator to responder traffic, so it is recv here and send in
  // read_response. Swapping one side alone would break all data messages.
  kdf(rx.chain, {}, &keys.recv, &keys.send);
  wipe(eph_priv);
  wipe(tau);
  wipe(key);
  rx.wipe();
}

std::optional<WgError> read_response(const Identity& id, const Initiation& init,
                                     const std::uint8_t* msg, SessionKeys& keys) {
  // Works on copies, so a forged response that fails leaves init intact and the real one can still
  // complete the handshake.
  Bytes32 chain = init.chain, h = init.hash, tau, key;
  const std::uint8_t* eph = msg + 12;
  mix_key(chain, Bytes(eph, 32));
  mix_hash(h, Bytes(eph, 32));
  std::optional<WgError> err;
  if (!mix_dh(chain, init.eph_priv, eph, nullptr) || !mix_dh(chain, id.priv, eph, nullptr)) {
    err = WgError::InvalidPacket;
  } else {
    kdf(chain, id.psk, &chain, &tau, &key);
    mix_hash(h, tau);
    // The plaintext is empty; the array only gives open a valid pointer.
    std::uint8_t nothing[1];
    if (!open(key, 0, Bytes(msg + 44, 16), h, nothing))
      err = WgError::InvalidAeadTag;
    else
      kdf(chain, {}, &keys.send, &keys.recv);
  }
  wipe(chain);
  wipe(h);
  wipe(tau);
  wipe(key);
  return err;
}

// For a 148-byte initiation mac1 covers bytes 0 to 115 and sits at 116; mac2 covers 0 to 131 and
// sits at 132. Since mac2 covers mac1, mac1 has to be in place first. len must be at least 32.
void write_macs(std::uint8_t* msg, std::size_t len, const Bytes32& mac1_key,
                const std::optional<Mac16>& cookie, Mac16* mac1_out) {
  const Mac16 m1 = mac(mac1_key, Bytes(msg, len - 32));
  std::memcpy(msg + len - 32, m1.data(), 16);
  if (mac1_out) *mac1_out = m1;
  if (cookie) {
    const Mac16 m2 = mac(*cookie, Bytes(msg, len - 16));
    std::memcpy(msg + len - 16, m2.data(), 16);
  } else {
    std::memset(msg + len - 16, 0, 16);
  }
}

// The key comes from a public key, so a match shows only that the sender knows whom it is
// addressing.
bool mac1_ok(const std::uint8_t* msg, std::size_t len, const Bytes32& mac1_key) {
  const Mac16 m1 = mac(mac1_key, Bytes(msg, len - 32));
  return equal(m1, Bytes(msg + len - 32, 16));
}

bool mac2_ok(const std::uint8_t* msg, std::size_t len, const Mac16& cookie) {
  const Mac16 m2 = mac(cookie, Bytes(msg, len - 16));
  return equal(m2, Bytes(msg + len - 16, 16));
}

// Layout: type at 0, the receiver's index at 4, nonce at 8, sealed cookie at 32 (16 + 16 tag).
void write_cookie_reply(std::uint32_t receiver, const Mac16& cookie, const std::uint8_t* mac1,
                        const Bytes32& cookie_key_own, std::uint8_t* msg) {
  std::memset(msg, 0, kWgCookieReplySize);
  msg[0] = kTypeCookie;
  store32(msg + 4, receiver);
  // The sealing key stays the same for the life of the identity, so every reply needs a fresh
  // nonce.
  random_bytes(std::span<std::uint8_t>(msg + 8, 24));
  xseal(cookie_key_own, msg + 8, cookie, Bytes(mac1, 16), msg + 32);
}

bool read_cookie_reply(const std::uint8_t* msg, const Bytes32& cookie_key_peer, const Mac16& mac1,
                       Mac16& cookie) {
  return xopen(cookie_key_peer, msg + 8, Bytes(msg + 32, 32), mac1, cookie.data());
}

// Little-endian whatever the host's byte order or the pointer's alignment: bytes 01 02 00 00 give
// 513. The casts come before the shifts so that a high top byte does not overflow a signed int.
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t load64(const std::uint8_t* p) {
  return std::uint64_t(load32(p)) | std::uint64_t(load32(p + 4)) << 32;
}

void store64(std::uint8_t* p, std::uint64_t v) {
  store32(p, static_cast<std::uint32_t>(v));
  store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace trelvo::wg_noise
