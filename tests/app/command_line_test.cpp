// Every command line the program sends an elevated copy of itself, built by the program's own
// builders as the user builds them, is one the root copy takes: its command line and every
// session value it carries.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "app/root_copy.h"
#include "app/startup.h"
#include "platform/elevation.h"
#include "platform/pipe.h"
#include "worker/client.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr const char* kExe = "/usr/bin/trelvo";

// What the user typed, and the mode start-up hands it to.
struct Typed {
  const char* mode;
  Args args;
};

const std::vector<Typed>& typed_lines() {
  static const std::vector<Typed> lines = {
      {"--e2e", {"--e2e"}},
      {"--e2e", {"--quiet", "--e2e"}},
      {"--path-check", {"--path-check"}},
      {"--study", {"--study"}},
      {"--study", {"--study", "cs2"}},
      {"--study", {"--study", "cs2", "--minutes", "5", "--quiet"}},
      {"--study", {"--minutes", "5", "--study", "valorant"}},
      {"--study", {"--quiet", "--study", "lol", "--minutes", "+15"}},
      {"--study", {"--study", "cs2", "--quiet", "--minutes", "soon"}},
      {"--study", {"--study", "--minutes", "5"}},  // "--minutes" is the game: no copy is asked for
      {"--study", {"--study", "--quiet"}},
  };
  return lines;
}

// Runs body in a child process; its exit code, and what it wrote on the pipe.
std::pair<int, std::string> in_child(const std::function<int(int)>& body) {
  int p[2];
  if (::pipe(p) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::_exit(body(p[1]));
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

void put(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += std::size_t(n);
  }
}

// Every command line the worker launch and start-up build as the unprivileged user in this
// session: one per line, its arguments separated by NUL.
std::vector<Args> built_as_user(const test::AppHome& home, const std::vector<std::string>& session) {
  const auto [code, text] = in_child([&](int out) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(test::kNobody) != 0 || ::setuid(test::kNobody) != 0) return 3;
    ::clearenv();
    ::setenv("HOME", home.home().c_str(), 1);
    ::setenv("TRELVOHQ_HOME", home.trelvo_home().c_str(), 1);
    for (const std::string& kv : session) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<Args> sent{worker_arguments(new_pipe_name(), current_user_sid(), true)};
    for (const Typed& t : typed_lines()) {
      Args argv{kExe};
      argv.insert(argv.end(), t.args.begin(), t.args.end());
      if (auto line = elevated_arguments(t.mode, argv)) sent.push_back(*line);
    }
    for (const Args& line : sent) {
      std::string joined;
      for (const std::string& a : line) joined += a + '\0';
      put(out, joined + "\n");
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
  std::vector<Args> out;
  for (const std::string& line : test::lines_of(text)) {
    Args args;
    for (std::size_t at = 0; at < line.size();) {
      const auto end = line.find('\0', at);
      args.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    out.push_back(args);
  }
  return out;
}

// The root copy's own checks, as pkexec starts it for the user: none, or the sentence.
std::string refusal_as_root_copy(const Args& sent) {
  return in_child([&](int out) {
           ::clearenv();
           ::setenv("PKEXEC_UID", std::to_string(test::kNobody).c_str(), 1);
           Args argv{kExe};
           argv.insert(argv.end(), sent.begin(), sent.end());
           auto why = root_copy_refusal(argv);
           if (!why) why = take_session_arguments(argv);
           if (why) put(out, *why);
           return 0;
         })
      .second;
}

std::string shown(const Args& a) {
  std::string out;
  for (const auto& s : a) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The runtime folders the lines carry, each once.
std::set<std::string> runtime_folders(const std::vector<Args>& lines) {
  std::set<std::string> out;
  for (const Args& a : lines)
    for (const std::string& v : a)
      if (v.starts_with("XDG_RUNTIME_DIR=")) out.insert(v.substr(16));
  return out;
}

TEST(CommandLines, EveryLineTheProgramSendsIsOneTheRootCopyTakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to build the lines as another user and check them as root";
  test::AppHome home;
  fs::create_directories(home.trelvo_home());
  const fs::path cookie = home.root() / "cookie", roots_cookie = home.root() / "roots-cookie";
  const fs::path renewed_cookie = home.root() / "renewed-cookie";
  const fs::path shared_run = home.root() / "shared-run";
  test::spit(cookie, "the user's");
  test::spit(roots_cookie, "root's");
  test::spit(renewed_cookie, "the user's, until the session renews it");
  fs::create_directories(shared_run);
  home.give_to_nobody();
  ASSERT_EQ(::chown(roots_cookie.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(shared_run.c_str(), 0770), 0);
  // A private folder of the user's directly in the system's temporary folder, as some
  // desktops without a login manager make it.
  struct TmpRun {
    std::string path = "/tmp/trelvo-run-XXXXXX";
    TmpRun() { (void)::mkdtemp(path.data()); }
    ~TmpRun() { fs::remove_all(path); }
  } run_in_tmp;
  const std::string& tmp_run = run_in_tmp.path;
  ASSERT_EQ(::chown(tmp_run.c_str(), test::kNobody, test::kNobody), 0);

  struct Session {
    const char* what;
    std::vector<std::string> env;
    std::string runtime_sent;  // empty: no runtime folder goes along
    fs::path gone;             // removed after the lines were built, before the copy takes them
  };
  const std::string own_run = home.runtime().string();
  const std::vector<Session> sessions = {
      {"a desktop",
       {"DISPLAY=:0", "XAUTHORITY=" + cookie.string(), "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + own_run,
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + own_run + "/bus", "TRELVOHQ_TERMINAL=1"},
       own_run},
      {"a runtime folder in /tmp", {"DISPLAY=:0", "XDG_RUNTIME_DIR=" + tmp_run, "TRELVOHQ_TERMINAL=yes"}, tmp_run},
      {"values the copy cannot take",
       {"DISPLAY=:0", "XAUTHORITY=" + roots_cookie.string(), "XDG_RUNTIME_DIR=" + shared_run.string(),
        "TRELVOHQ_TERMINAL=0"},
       ""},
      {"a missing runtime folder", {"XDG_RUNTIME_DIR=/run/user/no-such-folder"}, ""},
      {"a cookie renewed while the prompt is up", {"DISPLAY=:0", "XAUTHORITY=" + renewed_cookie.string()}, "",
       renewed_cookie},
      {"no desktop at all", {}, ""},
  };
  for (const Session& s : sessions) {
    const std::vector<Args> lines = built_as_user(home, s.env);
    if (!s.gone.empty()) fs::remove(s.gone);
    // The worker's, and every typed line but the two whose game is a switch.
    EXPECT_EQ(lines.size(), 1 + typed_lines().size() - 2) << s.what;
    for (const Args& line : lines) EXPECT_EQ(refusal_as_root_copy(line), "") << s.what << ": " << shown(line);
    EXPECT_EQ(runtime_folders(lines),
              s.runtime_sent.empty() ? std::set<std::string>{} : std::set<std::string>{s.runtime_sent})
        << s.what;
  }
}

}  // namespace
}  // namespace trelvo
