/*
 * Links a root process and a user's process by Unix sockets that each carry lines of text one way.
 * serve_pipe binds a name, accepts one client, removes the name and then checks who connected;
 * open_pipe_client retries until it reaches a socket served by root. Both ends judge the peer by
 * credentials the kernel reports, not by anything the peer sends. Afterwards LineReader rebuilds
 * lines from the byte stream, and the write functions send them.
 */
#include "platform/pipe.h"

#include <algorithm>
#include <signal.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "core/utf8.h"
#include "platform/sockaddr.h"

namespace fs = std::filesystem;

namespace trelvo {

// Closes the descriptor held so far and leaves the source at -1, so one object owns it; the
// self-check keeps a self-move from closing it.
PipeFd& PipeFd::operator=(PipeFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void PipeFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string user_sid(uid_t uid) { return "S-1-22-1-" + std::to_string(uid); }

// The inverse of user_sid. Leading zeros are refused so that each uid has one spelling:
// "S-1-22-1-1000" gives 1000, "S-1-22-1-01000" gives nothing. Ten digits at most cannot overflow
// the 64-bit sum.
std::optional<uid_t> uid_of_sid(std::string_view sid) {
  constexpr std::string_view prefix = "S-1-22-1-";
  if (sid.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = sid.substr(prefix.size());
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  if (v >= 0xffffffffULL) return std::nullopt;  // (uid_t)-1 is no user
  return uid_t(v);
}

std::string current_user_sid() { return user_sid(::getuid()); }

namespace {

std::string sock_path(const fs::path& dir, const std::string& name) { return (dir / name).string(); }

// A path that fills sun_path completely is refused, so a terminating zero always remains.
bool fill_addr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// The folder must be root's and writable by no one else, or anyone could swap our sockets.
std::optional<std::string> check_root_dir(const fs::path& dir) {
  // lstat does not follow a symbolic link, so a link in place of the folder fails the next test.
  // The mask 022 covers writing by group and others: 0755 passes, 0775 does not.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno_text(errno);
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) return dir.string() + " is not a folder only root can change";
  return std::nullopt;
}

Status ensure_root_dir(const fs::path& dir) {
  // A folder that already exists is fine here, but it gets the same check as a new one.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(errno_text(errno), errno);
  if (auto bad = check_root_dir(dir)) return fail(*bad);
  return {};
}

std::optional<ucred> peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// Empty when the link cannot be read; serve_pipe treats that as a refusal.
std::string exe_of(pid_t pid) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}

// Removes the socket's name when the function leaves, however it leaves.
struct NameGuard {
  // Holds the options by reference, so they must outlive the guard. The callback runs after the
  // unlink, when the name is already gone.
  std::string path;
  const PipeServeOptions& options;
  ~NameGuard() {
    ::unlink(path.c_str());
    if (options.on_path) options.on_path(path, false);
  }
};

// On success the socket's name exists and the caller must remove it; on failure after the bind,
// the name is removed here and on_path is told so. The umask applies to the whole process, so
// files that other threads create in that moment are affected too.
Result<PipeFd> bind_listen(const std::string& name, const std::string& path, const PipeServeOptions& options) {
  auto created = [&](std::string error, int code) { return fail(fmt::format("CreateNamedPipe {}: {}", name, error), code); };
  if (auto dir = ensure_root_dir(options.dir); !dir) return created(dir.error().message, dir.error().code);
  sockaddr_un addr{};
  if (!fill_addr(path, addr)) return created("the name is too long", ENAMETOOLONG);
  PipeFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return created(errno_text(errno), errno);
  // Created 0600 and root's; only then handed to the user, so no one else gets a window.
  mode_t old = ::umask(0177);
  int r = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::umask(old);
  if (r != 0) return created(errno_text(err), err);  // EADDRINUSE: the name is taken
  if (options.on_path) options.on_path(path, true);
  // The owner changes before listen, and until listen a connection attempt is refused.
  if (::chown(path.c_str(), options.user, gid_t(-1)) != 0 || ::listen(fd.get(), 1) != 0) {
    err = errno;
    ::unlink(path.c_str());
    if (options.on_path) options.on_path(path, false);
    return created(errno_text(err), err);
  }
  return fd;
}

}  // namespace

// The checks run after the name is gone, so a refused client also ends this call: the caller has
// to serve again to get another. Each refusal closes the connection, since out owns it.
Result<ServedPipe> serve_pipe(const std::string& name, bool inbound, const PipeServeOptions& options) {
  const std::string path = sock_path(options.dir, name);
  auto listener = bind_listen(name, path, options);
  if (!listener) return fail(listener.error());
  ServedPipe out;
  {
    NameGuard guard{path, options};  // accept once: the name goes as soon as a client is in
    int fd;
    while ((fd = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
    }
    // The error is built from errno before the guard's destructor runs, so the unlink cannot
    // disturb it.
    if (fd < 0) return fail("ConnectNamedPipe: " + errno_text(errno), errno);
    out.fd = PipeFd(fd);
  }
  listener->reset();
  auto cred = peer_cred(out.fd.get());
  if (!cred) return fail("client pid: " + errno_text(errno), errno);
  out.client_pid = cred->pid;
  if (cred->uid != options.user)
    return fail(fmt::format("refused pipe client pid {}: it runs as user {}, not the window's user {}", cred->pid,
                            cred->uid, options.user));
  if (options.same_as && *options.same_as != cred->pid)
    return fail(fmt::format("refused pipe client pid {}: the other pipe belongs to process {}", cred->pid,
                            *options.same_as));
  const std::string client = exe_of(cred->pid);
  const std::string own = exe_of(::getpid());
  // An unreadable path on either side counts as a mismatch; otherwise two empty strings would
  // compare equal.
  if (own.empty() || client.empty() || client != own)
    return fail(fmt::format("refused pipe client pid {} ({}): not trelvo", cred->pid, client));
  ::shutdown(out.fd.get(), inbound ? SHUT_WR : SHUT_RD);
  return out;
}

namespace {

// One attempt; the reason it failed otherwise.
Result<PipeFd> connect_once(const fs::path& dir, const std::string& path, bool write) {
  // Checked on each attempt, so a folder that does not exist yet is just one more failure to
  // retry.
  if (auto bad = check_root_dir(dir)) return fail(*bad);
  sockaddr_un addr{};
  if (!fill_addr(path, addr)) return fail("the pipe name is too long", ENAMETOOLONG);
  PipeFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(errno_text(errno), errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno_text(errno), errno);
  auto cred = peer_cred(fd.get());
  if (!cred) return fail(errno_text(errno), errno);
  // For a connecting socket the kernel reports the credentials of the process that called listen.
  if (cred->uid != 0) return fail(fmt::format("{} is served by user {}, not by root", path, cred->uid));
  ::shutdown(fd.get(), write ? SHUT_RD : SHUT_WR);
  return fd;
}

}  // namespace

// Tries at least once, even with a zero timeout, and retries after every kind of failure, so the
// error returned is that of the last attempt. gone is asked only after a failed attempt, so a
// connection that succeeds wins.
Result<PipeFd> open_pipe_client(const std::string& name, const std::string& suffix, std::chrono::milliseconds timeout,
                                bool write, const fs::path& dir, const std::function<bool()>& gone) {
  const std::string path = sock_path(dir, name + "-" + suffix);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto fd = connect_once(dir, path, write);
    if (fd) return fd;
    if (std::chrono::steady_clock::now() - start > timeout || (gone && gone()))
      return fail("could not reach the network helper: " + fd.error().message, fd.error().code);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// start_ marks the first unread byte, and bytes before scanned_ need no further search. With
// "ab\ncd" buffered, the first call returns "ab" and sets both to 3. The next finds no line feed,
// sets scanned_ to 5, drops the 3 consumed bytes, and after reading more resumes the search at 2.
// A line already buffered is returned even if the time has run out.
LineReader::Outcome LineReader::read_line(std::string& line, std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    std::size_t lf = buf_.find('\n', std::max(start_, scanned_));
    scanned_ = lf == std::string::npos ? buf_.size() : lf + 1;
    if (lf != std::string::npos) {
      std::string_view raw(buf_.data() + start_, lf - start_);
      start_ = lf + 1;
      if (skip_) {
        if (start_ == buf_.size()) buf_.clear(), start_ = scanned_ = 0;
        return Outcome::Line;
      }
      if (!utf8_valid(raw)) {
        error_ = "stream did not contain valid UTF-8";
        return Outcome::Error;
      }
      // raw points into buf_, so the copy must come before the clear.
      line.assign(trim_unicode(raw));
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = scanned_ = 0;
      }
      return Outcome::Line;
    }
    // Bounds the growth of the buffer while a line is still unfinished.
    if (buf_.size() - start_ > kMaxPipeLine) {
      error_ = fmt::format("a line longer than {} bytes", kMaxPipeLine);
      return Outcome::Error;
    }
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= std::min(scanned_, start_);
      start_ = 0;
    }
    if (timeout) {
      // Rounded up, so a remaining 0.4 ms waits 1 ms instead of counting as expired. The deadline
      // covers the whole line, not each read.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      int r = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        error_ = "no line arrived in time";
        return Outcome::Error;
      }
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno_text(errno);
      return Outcome::Error;
    }
    if (n == 0) {
      if (buf_.empty()) return Outcome::End;
      error_ = "the pipe ended inside a line";  // a last line without its line feed is incomplete
      return Outcome::Error;
    }
    buf_.append(chunk, std::size_t(n));
  }
}

// send may take only part of the line, so the loop goes on with the rest. A line feed inside text
// would reach the reader as two lines.
Status write_pipe_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno), errno);
    rest.remove_prefix(std::size_t(n));
  }
  return {};
}

// The caller must keep the part not taken and send it later, or the reader gets a broken line.
Result<std::size_t> write_pipe_some(int fd, std::string_view bytes) {
  for (;;) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return std::size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return fail(errno_text(errno), errno);
  }
}

// Gathers the differences of all bytes instead of stopping at the first; volatile keeps the
// compiler from shortening the loop.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

// Applies to the whole process, and an ignored signal stays ignored across exec, so programs
// started later inherit it.
void ignore_broken_pipe_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace trelvo
