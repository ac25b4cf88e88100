#pragma once
// Downloads that passed their digest check, each still open: the install copies from the
// descriptor that was checked, so nobody can swap the file in between.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/result.h"

namespace trelvo {

using Sha256 = std::array<std::uint8_t, 32>;

class VerifiedFile {
 public:
  VerifiedFile(int fd, Sha256 digest) : fd_(fd), digest_(digest) {}
  ~VerifiedFile();
  VerifiedFile(const VerifiedFile&) = delete;
  VerifiedFile& operator=(const VerifiedFile&) = delete;
  int fd() const { return fd_; }
  const Sha256& digest() const { return digest_; }

 private:
  int fd_;
  Sha256 digest_;
};

void keep_verified(const std::string& path, std::shared_ptr<VerifiedFile> file);
std::shared_ptr<VerifiedFile> find_verified(const std::string& path);
void forget_verified(const std::string& path);

// The running executable's path as it was when first asked for.
Result<std::filesystem::path> running_executable();

// SHA-256 fed piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, std::size_t n);
  Sha256 finish();

 private:
  EVP_MD_CTX* ctx_;
};

inline constexpr const char* kCannotVerifyUpdates = "This build cannot verify updates.";

// The release key's text: TRELVOHQ_UPDATE_KEY when set, else the build setting TRELVO_UPDATE_KEY
// (the Base64 of a 32-byte Ed25519 public key; empty: this build installs no update).
std::string update_key_text();
// What a release signs: "trelvo update ", the manifest's version exactly as written, a line
// feed, and the 32 raw digest bytes.
std::string signed_update_bytes(std::string_view version, const Sha256& digest);
// Whether `signature` (Base64) is the release key's signature of those bytes.
Status check_update_signature(std::string_view signature, std::string_view version, const Sha256& digest);

// Reads the whole file from offset 0 through `fd` in 65,536-byte pieces; the system's error
// text on a read failure (a broken pipe ends the reading like the end of the file).
Result<Sha256> sha256_of_fd(int fd);

}  // namespace trelvo
