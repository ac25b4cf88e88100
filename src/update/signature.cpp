// Who made a release: its version and digest are signed together with the release key, and
// only a build that knows the public half installs anything.
#include <sodium.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/log.h"
#include "update/verified.h"

#ifndef TRELVO_UPDATE_KEY
#define TRELVO_UPDATE_KEY ""
#endif

namespace trelvo {

namespace {

constexpr const char* kTarget = "Trelvo::update";

// Exactly `size` bytes of standard Base64 (line breaks and blanks allowed), or none.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text, std::size_t size) {
  std::vector<unsigned char> out(size);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != size)
    return std::nullopt;
  return out;
}

}  // namespace

std::string update_key_text() {
  // Set at all, even empty, it wins: an empty one can only keep updates from installing.
  if (const char* v = std::getenv("TRELVOHQ_UPDATE_KEY")) return v;
  return TRELVO_UPDATE_KEY;
}

std::string signed_update_bytes(std::string_view version, const Sha256& digest) {
  std::string bytes = "trelvo update ";
  bytes.append(version);
  bytes += '\n';
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return bytes;
}

Status check_update_signature(std::string_view signature, std::string_view version, const Sha256& digest) {
  const std::string key_text = update_key_text();
  if (key_text.empty() || sodium_init() < 0) return fail(kCannotVerifyUpdates);
  auto key = decode_base64(key_text, crypto_sign_PUBLICKEYBYTES);
  if (!key) {
    log_error(kTarget, "the update key is not the Base64 of a 32-byte Ed25519 public key");
    return fail(kCannotVerifyUpdates);
  }
  if (signature.empty()) return fail("The update is not signed, so it was refused.");
  auto sig = decode_base64(signature, crypto_sign_BYTES);
  const std::string message = signed_update_bytes(version, digest);
  if (!sig || crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size(), key->data()) != 0)
    return fail("The update's signature does not match, so it was refused.");
  return {};
}

}  // namespace trelvo
