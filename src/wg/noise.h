#pragma once
// The handshake messages of Noise_IKpsk2 as WireGuard frames them, plus mac1/mac2
// and cookie replies. Pure functions over the keys of one pair of peers; the state
// machine that uses them is in wg.cpp.
#include <array>
#include <cstdint>
#include <optional>

#include "wg/crypto.h"

namespace trelvo::wg_noise {

using wg_crypto::Bytes;
using wg_crypto::Bytes32;
using wg_crypto::Mac16;
using Tai64n = std::array<std::uint8_t, 12>;

inline constexpr std::uint8_t kTypeInitiation = 1;
inline constexpr std::uint8_t kTypeResponse = 2;
inline constexpr std::uint8_t kTypeCookie = 3;
inline constexpr std::uint8_t kTypeData = 4;

// Everything derived once from the two static keys and the preshared key.
struct Identity {
  Bytes32 priv{}, pub{}, peer_pub{}, psk{};
  Bytes32 static_shared{};              // DH(own private, peer public)
  Bytes32 hash_as_initiator{};          // H after mixing the responder's (peer's) key
  Bytes32 hash_as_responder{};          // H after mixing our own key
  Bytes32 mac1_key_peer{}, mac1_key_own{};      // HASH("mac1----" || key)
  Bytes32 cookie_key_peer{}, cookie_key_own{};  // HASH("cookie--" || key)
  ~Identity();
};

// False when the peer key gives an all-zero shared secret.
bool make_identity(const Bytes32& priv, const Bytes32& peer_pub, const Bytes32& psk, Identity& id);

// Our half-done initiation, kept until the response arrives.
struct Initiation {
  std::uint32_t sender = 0;
  Bytes32 chain{}, hash{}, eph_priv{};
  Mac16 mac1{};  // mac1 as sent, the AD of a cookie reply to it
  void wipe();
};

// A peer's initiation that authenticated, before we answer it.
struct Received {
  std::uint32_t peer_sender = 0;
  Bytes32 chain{}, hash{}, peer_eph{};
  Tai64n timestamp{};
  void wipe();
};

struct SessionKeys {
  Bytes32 send{}, recv{};
  void wipe();
};

// Writes the 148-byte initiation (macs left zero).
void write_initiation(const Identity& id, std::uint32_t sender, const Tai64n& ts, Initiation& out,
                      std::uint8_t* msg);
// Reads a 148-byte initiation; an error is InvalidAeadTag or WrongKey.
std::optional<WgError> read_initiation(const Identity& id, const std::uint8_t* msg, Received& out);
// Writes the 92-byte response to rx (macs left zero) and derives the responder's keys.
void write_response(const Identity& id, Received& rx, std::uint32_t sender, std::uint8_t* msg,
                    SessionKeys& keys);
// Reads a 92-byte response to our initiation and derives the initiator's keys.
std::optional<WgError> read_response(const Identity& id, const Initiation& init,
                                     const std::uint8_t* msg, SessionKeys& keys);

// mac1 and mac2 sit in the last 32 bytes of initiations and responses.
void write_macs(std::uint8_t* msg, std::size_t len, const Bytes32& mac1_key,
                const std::optional<Mac16>& cookie, Mac16* mac1_out);
bool mac1_ok(const std::uint8_t* msg, std::size_t len, const Bytes32& mac1_key);
bool mac2_ok(const std::uint8_t* msg, std::size_t len, const Mac16& cookie);

void write_cookie_reply(std::uint32_t receiver, const Mac16& cookie, const std::uint8_t* mac1,
                        const Bytes32& cookie_key_own, std::uint8_t* msg);
bool read_cookie_reply(const std::uint8_t* msg, const Bytes32& cookie_key_peer, const Mac16& mac1,
                       Mac16& cookie);

std::uint32_t load32(const std::uint8_t* p);
void store32(std::uint8_t* p, std::uint32_t v);
std::uint64_t load64(const std::uint8_t* p);
void store64(std::uint8_t* p, std::uint64_t v);

}  // namespace trelvo::wg_noise
