/*
 * Wraps libsodium and libcrypto for hashing, key derivation, key agreement and authenticated
 * encryption. The hash and MAC functions share one set of algorithm objects, loaded on first use
 * and then only read; each call works on a context of its own. Key derivation is built on the
 * HMAC, while the sealing functions go straight to libsodium and append the tag to the ciphertext.
 * init_crypto reports whether the loading worked, and the other functions do not check it again.
 */
#include "wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>

namespace trelvo::wg_crypto {
namespace {

struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC_CTX* keyed = nullptr;  // BLAKE2SMAC with a 16-byte output, not yet keyed
  EVP_MAC_CTX* hmac = nullptr;   // HMAC over BLAKE2s-256, not yet keyed
  bool ok = false;
};

Algorithms load() {
  Algorithms a;
  if (sodium_init() < 0) return a;
  a.blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* keyed = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!a.blake2s || !keyed || !hmac) return a;
  // Each context takes its own reference to its algorithm, so the fetched handles can be freed
  // right after.
  a.keyed = EVP_MAC_CTX_new(keyed);
  a.hmac = EVP_MAC_CTX_new(hmac);
  EVP_MAC_free(keyed);
  EVP_MAC_free(hmac);
  // BLAKE2s mixes the output length into its starting state, so a 16-byte MAC is not the first
  // half of a 32-byte one; the size must be set before keying.
  size_t size = 16;
  OSSL_PARAM keyed_params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM hmac_params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                              OSSL_PARAM_construct_end()};
  a.ok = a.keyed && a.hmac && EVP_MAC_CTX_set_params(a.keyed, keyed_params) == 1 &&
         EVP_MAC_CTX_set_params(a.hmac, hmac_params) == 1;
  return a;
}

const Algorithms& algorithms() {
  // The static is initialised once, even with several threads arriving together; a failed load is
  // kept and not retried.
  static const Algorithms a = load();
  return a;
}

// Keys a duplicate, so the shared context stays unkeyed and calls can run side by side. N must
// match the output size set up for proto: 16 for keyed, 32 for hmac. If a step before the final
// one fails, the result stays all zero.
template <std::size_t N>
std::array<std::uint8_t, N> run_mac(EVP_MAC_CTX* proto, Bytes key, Bytes data) {
  std::array<std::uint8_t, N> out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(proto);
  size_t len = 0;
  if (ctx && EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1 &&
      EVP_MAC_update(ctx, data.data(), data.size()) == 1) {
    EVP_MAC_final(ctx, out.data(), &len, out.size());
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

// Four zero bytes, then the counter with its lowest byte first: 258 (0x0102) gives n[4] = 2, n[5]
// = 1 and zeros after.
void nonce12(std::uint64_t counter, std::uint8_t* n) {
  std::memset(n, 0, 4);
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

}  // namespace

bool init_crypto() { return algorithms().ok; }

Bytes32 hash(Bytes a, Bytes b) {
  Bytes32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  if (ctx && EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr) == 1) {
    EVP_DigestUpdate(ctx, a.data(), a.size());
    EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac16 mac(Bytes key, Bytes data) { return run_mac<16>(algorithms().keyed, key, data); }

Bytes32 hmac(Bytes key, Bytes data) { return run_mac<32>(algorithms().hmac, key, data); }

// Extracts prk from key and input, then expands it in a chain: a = HMAC(prk, 1), b = HMAC(prk, a
// then 2), c = HMAC(prk, b then 3). A caller that wants t3 must pass t2 too, as b is computed only
// then. Outputs are written last, so they may overlap key or input.
void kdf(Bytes key, Bytes input, Bytes32* t1, Bytes32* t2, Bytes32* t3) {
  Bytes32 prk = hmac(key, input);
  std::uint8_t buf[33];
  buf[0] = 1;
  Bytes32 a = hmac(prk, Bytes(buf, 1));
  Bytes32 b{}, c{};
  if (t2) {
    std::memcpy(buf, a.data(), 32);
    buf[32] = 2;
    b = hmac(prk, Bytes(buf, 33));
  }
  if (t3) {
    std::memcpy(buf, b.data(), 32);
    buf[32] = 3;
    c = hmac(prk, Bytes(buf, 33));
  }
  *t1 = a;
  if (t2) *t2 = b;
  if (t3) *t3 = c;
  wipe(prk);
  wipe(buf, sizeof buf);
  wipe(a);
  wipe(b);
  wipe(c);
}

bool dh(const Bytes32& priv, const Bytes32& pub, Bytes32& out) {
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

// A key must not see the same counter twice, or the keystream repeats. For 32 plain bytes the tag
// lands at out + 32, 48 bytes in total.
void seal(const Bytes32& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out) {
  std::uint8_t n[12];
  nonce12(counter, n);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                     plain.size(), ad.data(), ad.size(), nullptr, n,
                                                     key.data());
}

bool open(const Bytes32& key, std::uint64_t counter, Bytes cipher, Bytes ad, std::uint8_t* out) {
  // Keeps the unsigned subtraction below from wrapping. Exactly 16 bytes is valid: an empty
  // message whose tag is still checked.
  if (cipher.size() < kTag) return false;
  std::uint8_t n[12];
  nonce12(counter, n);
  const std::size_t len = cipher.size() - kTag;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, cipher.data(), len,
                                                            cipher.data() + len, ad.data(),
                                                            ad.size(), n, key.data()) == 0;
}

void xseal(const Bytes32& key, const std::uint8_t* nonce24, Bytes plain, Bytes ad, std::uint8_t* out) {
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                      plain.size(), ad.data(), ad.size(), nullptr,
                                                      nonce24, key.data());
}

bool xopen(const Bytes32& key, const std::uint8_t* nonce24, Bytes cipher, Bytes ad, std::uint8_t* out) {
  if (cipher.size() < kTag) return false;
  const std::size_t len = cipher.size() - kTag;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, cipher.data(), len,
                                                             cipher.data() + len, ad.data(),
                                                             ad.size(), nonce24, key.data()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

// Unlike a plain memset, sodium_memzero is not optimised away when the buffer is never read again.
void wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

bool equal(Bytes a, Bytes b) {
  // The sizes are compared first because sodium_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace trelvo::wg_crypto
