#pragma once
// The primitives of the handshake and data messages, on libsodium and libcrypto.
#include <array>
#include <cstdint>
#include <span>

#include "wg/wg.h"

namespace trelvo::wg_crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kTag = 16;

// Must succeed once before anything below; cheap and thread-safe after the first.
bool init_crypto();

// BLAKE2s-256 of the concatenation of the parts.
Bytes32 hash(Bytes a, Bytes b = {});
// Keyed BLAKE2s with a 16-byte output.
Mac16 mac(Bytes key, Bytes data);
// HMAC-BLAKE2s.
Bytes32 hmac(Bytes key, Bytes data);
// The protocol's HKDF: outputs 1 to 3 chaining/key values from key and input.
void kdf(Bytes key, Bytes input, Bytes32* t1, Bytes32* t2 = nullptr, Bytes32* t3 = nullptr);

// X25519; false when the result is all zero (a low-order peer point).
bool dh(const Bytes32& priv, const Bytes32& pub, Bytes32& out);

// ChaCha20-Poly1305 with a 64-bit counter nonce. seal writes plain.size()+16 bytes to
// out; open writes cipher.size()-16 bytes. In-place use (out == input) is allowed.
void seal(const Bytes32& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out);
bool open(const Bytes32& key, std::uint64_t counter, Bytes cipher, Bytes ad, std::uint8_t* out);
// XChaCha20-Poly1305 with a 24-byte nonce, for cookie replies.
void xseal(const Bytes32& key, const std::uint8_t* nonce24, Bytes plain, Bytes ad, std::uint8_t* out);
bool xopen(const Bytes32& key, const std::uint8_t* nonce24, Bytes cipher, Bytes ad, std::uint8_t* out);

void random_bytes(std::span<std::uint8_t> out);
void wipe(void* p, std::size_t n);
template <class T>
void wipe(T& v) { wipe(&v, sizeof v); }
// Constant-time equality of two equally long byte strings.
bool equal(Bytes a, Bytes b);

}  // namespace trelvo::wg_crypto
