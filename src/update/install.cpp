// Installing a verified download over the running executable, and the roll-back leftover.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "platform/sockaddr.h"
#include "platform/spawn.h"
#include "update/update.h"
#include "update/verified.h"

namespace trelvo {

namespace {

constexpr const char* kTarget = "Trelvo::update";
constexpr const char* kRolledBackName = "trelvo.rolledback";
constexpr const char* kChanged = "the download changed after it was verified";

Failure system_failure(const std::string& prefix, int err) { return fail(prefix + errno_text(err), err); }

// How the running executable was set aside: a second name for it (the executable's path
// never goes missing), or, where the file system has no hard links, a rename.
enum class SetAside { Linked, Renamed };

Result<SetAside> set_aside(const std::filesystem::path& exe, const std::filesystem::path& old) {
  if (::link(exe.c_str(), old.c_str()) == 0) return SetAside::Linked;
  if (::rename(exe.c_str(), old.c_str()) == 0) return SetAside::Renamed;
  return system_failure("could not move the current version aside (is Trelvo in a protected folder?): ", errno);
}

void put_back(SetAside how, const std::filesystem::path& exe, const std::filesystem::path& old) {
  if (how == SetAside::Linked) {
    ::unlink(old.c_str());
  } else if (::rename(old.c_str(), exe.c_str()) != 0) {
    log_error(kTarget, "could not put the old version back; it stays as {}", old.string());
  }
}

// Copies the verified file through its descriptor to a new file beside the executable
// (mode 0755, the old executable's owner when running as root), checking the bytes
// against the verified digest once more, and syncs it. Returns the new file's path.
Result<std::filesystem::path> copy_beside(const VerifiedFile& from, const std::filesystem::path& exe) {
  std::string tmpl = (exe.parent_path() / ".trelvo-update-XXXXXX").string();
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) return system_failure("", errno);
  const std::filesystem::path tmp = tmpl;
  auto failed = [&](int err) -> Failure {
    ::close(out);
    ::unlink(tmp.c_str());
    return system_failure("", err);
  };
  struct stat st {};
  if (::geteuid() == 0 && ::stat(exe.c_str(), &st) == 0 && ::fchown(out, st.st_uid, st.st_gid) != 0)
    return failed(errno);
  if (::fchmod(out, 0755) != 0) return failed(errno);
  Sha256Stream sha;
  std::vector<char> buf(65536);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(from.fd(), buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    if (!write_all(out, std::string_view(buf.data(), std::size_t(n)))) return failed(errno);
    sha.update(buf.data(), std::size_t(n));
    at += n;
  }
  if (sha.finish() != from.digest()) {
    ::close(out);
    ::unlink(tmp.c_str());
    return fail(kChanged);
  }
  if (::fsync(out) != 0) return failed(errno);
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return system_failure("", err);
  }
  return tmp;
}

// Only a program this computer can run replaces the running one: a 64-bit little-endian
// x86-64 ELF executable or position-independent executable, read from the verified descriptor.
Status check_runnable(int fd) {
  Elf64_Ehdr h{};
  ssize_t n;
  while ((n = ::pread(fd, &h, sizeof h, 0)) < 0 && errno == EINTR) {
  }
  const bool runnable = n == ssize_t(sizeof h) && std::memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 &&
                        h.e_ident[EI_CLASS] == ELFCLASS64 && h.e_ident[EI_DATA] == ELFDATA2LSB &&
                        (h.e_type == ET_EXEC || h.e_type == ET_DYN) && h.e_machine == EM_X86_64;
  if (!runnable) return fail("the download is not a 64-bit x86 Linux program; update refused");
  return {};
}

// The download's private folder goes once the file is installed or refused.
void discard(const std::string& download) {
  forget_verified(download);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(download).parent_path(), ec);
}

void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Once the executable has been replaced, /proc/self/exe names the set-aside copy, so the
// path is taken once, before anything moves.
Result<std::filesystem::path> running_executable() {
  static const Result<std::filesystem::path> exe = own_executable();
  return exe;
}

Status install_update_at(const std::string& download, const std::filesystem::path& exe) {
  auto verified = find_verified(download);
  if (!verified) return fail("could not install the update: the download was not verified by this program");
  if (auto runnable = check_runnable(verified->fd()); !runnable) {
    log_warn(kTarget, "refused to install {}: {}", download, runnable.error().message);
    discard(download);
    return runnable;
  }
  const std::filesystem::path old = exe.parent_path() / kSetAsideName;
  ::unlink(old.c_str());
  auto how = set_aside(exe, old);
  if (!how) return fail(how.error());
  auto fresh = copy_beside(*verified, exe);
  if (fresh && ::rename(fresh->c_str(), exe.c_str()) != 0) {
    int err = errno;
    ::unlink(fresh->c_str());
    fresh = system_failure("", err);
  }
  if (!fresh) {
    put_back(*how, exe, old);
    if (fresh.error().message == kChanged) discard(download);
    return fail("could not install the update: " + fresh.error().message);
  }
  sync_folder(exe.parent_path());
  discard(download);
  log_info(kTarget, "update installed at {}; the previous version is {}", exe.string(), old.string());
  return {};
}

Status install_update(const std::string& download) {
  auto exe = running_executable();
  if (!exe) return fail(exe.error());
  return install_update_at(download, *exe);
}

void remove_rolled_back_exe_in(const std::filesystem::path& folder) {
  ::unlink((folder / kRolledBackName).c_str());
}

void remove_rolled_back_exe() {
  if (auto exe = running_executable()) remove_rolled_back_exe_in(exe->parent_path());
}

}  // namespace trelvo
