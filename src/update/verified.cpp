/*
 * Maps a download's path to its open file and digest in one process-wide table, and computes
 * SHA-256 in pieces or over a descriptor. A mutex guards the table. Entries are shared pointers,
 * so a file found before its entry is erased or replaced stays open until its last holder lets go.
 */
#include "update/verified.h"

#include <errno.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/sockaddr.h"

namespace trelvo {

namespace {

std::mutex g_mu;
std::map<std::string, std::shared_ptr<VerifiedFile>>& verified() {
  static std::map<std::string, std::shared_ptr<VerifiedFile>> files;
  return files;
}

}  // namespace

VerifiedFile::~VerifiedFile() {
  if (fd_ >= 0) ::close(fd_);
}

void keep_verified(const std::string& path, std::shared_ptr<VerifiedFile> file) {
  std::lock_guard lock(g_mu);
  verified()[path] = std::move(file);
}

std::shared_ptr<VerifiedFile> find_verified(const std::string& path) {
  std::lock_guard lock(g_mu);
  auto it = verified().find(path);
  return it == verified().end() ? nullptr : it->second;
}

void forget_verified(const std::string& path) {
  std::lock_guard lock(g_mu);
  verified().erase(path);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
void Sha256Stream::update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
// Ends the stream: the context is not set up again afterwards, so one object gives one digest.
Sha256 Sha256Stream::finish() {
  Sha256 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return out;
}

Result<Sha256> sha256_of_fd(int fd) {
  Sha256Stream sha;
  std::vector<char> buf(65536);
  // pread leaves the descriptor's own position alone. A short read just moves the offset by what
  // arrived: 65,536 then 10 bytes gives 65,546.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) break;
    if (n < 0) return fail(errno_text(errno), errno);
    if (n == 0) break;
    sha.update(buf.data(), std::size_t(n));
    at += n;
  }
  return sha.finish();
}

}  // namespace trelvo
