#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "account/service.h"
#include "platform/spawn.h"
#include "support.h"

namespace trelvo {
namespace {

using testing::HttpsServer;
using testing::manifest_json;
using testing::run_download;
using testing::sha256_hex;
using testing::TempFolder;
using trelvo::test::read_file;
using trelvo::test::TempDir;
using trelvo::test::write_file;
using Routes = nlohmann::json;
namespace fs = std::filesystem;

void trust(const HttpsServer& s) { set_service_config(ServiceConfig{"https://service.invalid", "", s.ca_file()}); }

// Gives 0 for a missing file, which no expected mode equals. A link is not followed, so it can't
// pass for the file it points to.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names beside the executable other than the executable and the set-aside copy.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (auto n = e.path().filename().string(); n != "trelvo" && n != "trelvo.old") out.push_back(n);
  return out;
}

// A folder holding "trelvo", a copy of the small test program; the builds to download
// and the server are shared by the suite (the server takes seconds to start).
class Install : public ::testing::Test {
 protected:
  // The server comes before the files it serves, because the manifest has to contain its address.
  // The routes hold just paths, and the files are there before the first request.
  static void SetUpTestSuite() {
    builds_ = new TempDir;
    server_ = new HttpsServer(Routes{{"/one", {{"file", (*builds_ / "one").string()}}},
                                     {"/two", {{"file", (*builds_ / "two").string()}}},
                                     {"/manifest", {{"file", (*builds_ / "manifest").string()}}}});
    // Bytes added behind an ELF program don't stop it from running, so both builds work like the
    // original yet differ from it and from each other in content and digest.
    write_file(*builds_ / "one", read_file(UPDATE_FAKE_APP) + "first build");
    write_file(*builds_ / "two", read_file(UPDATE_FAKE_APP) + "second build");
    const auto& key = testing::ReleaseKey::get();
    write_file(*builds_ / "manifest", manifest_json("0.2.0", server_->base() + "/two", sha256_hex(build("two")),
                                                    "Better.", key.sign_file("0.2.0", *builds_ / "two"))
                                          .dump());
  }
  static void TearDownTestSuite() {
    // The server goes first, as it serves files out of the folder deleted next.
    delete server_;
    delete builds_;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ready());
    trust(*server_);
    fs::copy_file(UPDATE_FAKE_APP, exe_);
    // Set explicitly, since the tests compare the installed build's mode with 0755.
    fs::permissions(exe_, fs::perms(0755));
    original_ = read_file(exe_);
  }

  static std::string build(const std::string& name) { return read_file(*builds_ / name); }

  // Digest and signature are made from the build's real bytes, and "0.2" is above the running
  // version, so the download passes its checks and a test can concentrate on the install.
  Result<std::string> download(const std::string& name) {
    return run_download(
        Manifest{"0.2", server_->base() + "/" + name, sha256_hex(build(name)), "", testing::sign_bytes("0.2", build(name))});
  }

  // Pointers rather than objects, so that both live exactly from SetUpTestSuite to
  // TearDownTestSuite.
  static inline TempDir* builds_ = nullptr;
  static inline HttpsServer* server_ = nullptr;
  TempFolder tmp_;
  TempDir app_;
  // Initialised from app_, so it must stay declared after it.
  fs::path exe_ = app_ / "trelvo";
  std::string original_;
};

TEST_F(Install, ReplacesTheExecutableAndSetsTheOldOneAside) {
  auto one = download("one");
  ASSERT_TRUE(one.ok()) << one.error().message;
  auto done = install_update_at(*one, exe_);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(read_file(exe_), build("one"));
  // A downloaded file has mode 0600, so the installer must give the new executable its own mode.
  EXPECT_EQ(mode_of(exe_), 0755u);
  EXPECT_EQ(read_file(app_ / "trelvo.old"), original_);
  EXPECT_TRUE(leftovers(app_.path()).empty());
  EXPECT_FALSE(fs::exists(fs::path(*one).parent_path())) << "the download's folder goes once it is installed";

  auto again = install_update_at(*one, exe_);
  ASSERT_FALSE(again.ok()) << "a download is installed once";
  EXPECT_EQ(again.error().message.rfind("could not install the update: ", 0), 0u);
  // Good content is not enough: the set-aside copy is a working program, but its path didn't come
  // from a verified download.
  EXPECT_FALSE(install_update_at((app_ / "trelvo.old").string(), exe_).ok()) << "only verified downloads";

  // The next install deletes the older set-aside copy first.
  auto two = download("two");
  ASSERT_TRUE(two.ok()) << two.error().message;
  ASSERT_TRUE(install_update_at(*two, exe_).ok());
  EXPECT_EQ(read_file(exe_), build("two"));
  // One generation is kept: the first build is now the set-aside copy, and the original is gone.
  EXPECT_EQ(read_file(app_ / "trelvo.old"), build("one"));
  EXPECT_TRUE(leftovers(app_.path()).empty());

  write_file(app_ / "trelvo.rolledback", "x");
  remove_rolled_back_exe_in(app_.path());
  remove_rolled_back_exe_in(app_.path());  // nothing there: no complaint
  EXPECT_FALSE(fs::exists(app_ / "trelvo.rolledback"));
}

TEST_F(Install, FailedCopyLeavesTheOldBuildInPlace) {
  // Fetched before the limit is lowered, because the limit would stop the download's own writing
  // too.
  auto two = download("two");
  ASSERT_TRUE(two.ok()) << two.error().message;
  // Files of this process may grow to 64 KiB only, so the copy fails halfway.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
  // fails with EFBIG instead, the error 27 expected below.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The soft limit alone is lowered; with the hard one untouched, the process may raise it again
  // without privileges.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = install_update_at(*two, exe_);
  // Limit and handler are restored before the first assertion, since a failing ASSERT returns at
  // once and would leave both in force for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "could not install the update: File too large (system error 27)");
  EXPECT_EQ(read_file(exe_), original_);
  EXPECT_EQ(mode_of(exe_), 0755u);
  EXPECT_FALSE(fs::exists(app_ / "trelvo.old"));
  EXPECT_TRUE(leftovers(app_.path()).empty());

  auto retried = install_update_at(*two, exe_);  // the verified download is still held
  ASSERT_TRUE(retried.ok()) << retried.error().message;
  EXPECT_EQ(read_file(exe_), build("two"));
}

TEST_F(Install, TheVerifiedBytesAreInstalledWhateverHappensToThePath) {
  // The file under the download's name is replaced: the checked bytes still go in.
  auto one = download("one");
  ASSERT_TRUE(one.ok()) << one.error().message;
  // Removing and rewriting puts a new file under the old name. The verified one is still held by
  // the installer, so its bytes are what goes in.
  fs::remove(*one);
  write_file(*one, "#!/bin/sh\necho planted\n");
  ASSERT_TRUE(install_update_at(*one, exe_).ok());
  EXPECT_EQ(read_file(exe_), build("one"));

  // The checked file itself is rewritten: nothing is installed.
  auto two = download("two");
  ASSERT_TRUE(two.ok()) << two.error().message;
  const std::string before = read_file(exe_);
  // Opened for reading and writing, the file is neither replaced nor truncated: the held file
  // itself changes at offset 4096. The temporary stream closes at the end of the statement, so the
  // change is written before the install begins.
  std::fstream(*two, std::ios::binary | std::ios::in | std::ios::out).seekp(4096) << "tampered";
  auto refused = install_update_at(*two, exe_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "could not install the update: the download changed after it was verified");
  EXPECT_EQ(read_file(exe_), before);
  EXPECT_TRUE(leftovers(app_.path()).empty());
  EXPECT_FALSE(fs::exists(fs::path(*two).parent_path()));
}

// A download whose digest and signature hold is still installed only when this computer can
// run it; anything else leaves the program as it was.
TEST_F(Install, OnlyAnX86_64LinuxProgramIsInstalled) {
  const std::string elf = read_file(UPDATE_FAKE_APP);
  // Overwrites bytes in a copy without changing its length, so each build differs from a good
  // program in one header field.
  auto patched = [&](std::size_t at, std::string bytes) { return std::string(elf).replace(at, bytes.size(), bytes); };
  // Offsets in the ELF header: 4 is the word size, 5 the byte order, 16 the file type, 18 the
  // machine. The two-byte values need an explicit length, because their zero byte would otherwise
  // end the string. The header of a 64-bit file has 64 bytes, so 40 cut it short.
  const std::pair<const char*, std::string> builds[] = {
      {"a shell script", "#!/bin/sh\necho hello\n"},
      {"a text", "not the update"},
      {"a 32-bit ELF", patched(4, "\x01")},
      {"a big-endian ELF", patched(5, "\x02")},
      {"an object file", patched(16, std::string("\x01\x00", 2))},
      {"a core file", patched(16, std::string("\x04\x00", 2))},
      {"an arm64 program", patched(18, std::string("\xb7\x00", 2))},
      {"a header cut short", elf.substr(0, 40)},
  };
  TempDir served;
  Routes routes;
  for (std::size_t i = 0; i < std::size(builds); ++i) {
    write_file(served / std::to_string(i), builds[i].second);
    routes["/" + std::to_string(i)] = {{"file", (served / std::to_string(i)).string()}};
  }
  HttpsServer s(routes);
  ASSERT_TRUE(s.ready());
  trust(s);
  for (std::size_t i = 0; i < std::size(builds); ++i) {
    const auto& [what, bytes] = builds[i];
    auto got = run_download(Manifest{"0.2", s.base() + "/" + std::to_string(i), sha256_hex(bytes), "",
                                     testing::sign_bytes("0.2", bytes)});
    // The download must succeed each time: digest and signature are right, and it is the installer
    // that refuses the build.
    ASSERT_TRUE(got.ok()) << what << ": " << got.error().message;
    auto refused = install_update_at(*got, exe_);
    ASSERT_FALSE(refused.ok()) << what;
    EXPECT_EQ(refused.error().message, "the download is not a 64-bit x86 Linux program; update refused") << what;
    EXPECT_EQ(read_file(exe_), original_) << what;
    EXPECT_FALSE(fs::exists(app_ / "trelvo.old")) << what;
    EXPECT_FALSE(fs::exists(fs::path(*got).parent_path())) << what << ": the refused download stays behind";
  }
  trust(*server_);
}

// A new build that cannot run (no loader for it, or it ends at once, with status 0 too) is
// replaced by the previous one, which starts with the reason noted for the window.
TEST_F(Install, ARelaunchThatFailsPutsThePreviousBuildBack) {
  std::string no_loader = read_file(UPDATE_FAKE_APP);
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  const auto at = no_loader.find(loader);
  ASSERT_NE(at, std::string::npos);
  // The replacement has the same length, so every offset in the file stays valid. The named loader
  // doesn't exist, and starting the program fails with ENOENT, which is system error 2.
  no_loader.replace(at, loader.size(), "/lib64/ld-xxxxx-x86-64.so.2");
  const std::pair<std::string, std::string> builds[] = {
      {no_loader, "the new version could not be started (system error 2)"},
      {"#!/bin/sh\nexit 3\n", "the new version exited at once with status 3"},
      {"#!/bin/sh\nexit 0\n", "the new version exited at once with status 0"},
      {"#!/bin/sh\nkill -SEGV $$\n", "the new version ended at once on signal 11"},
  };
  for (const auto& [build, reason] : builds) {
    TempDir runtime;
    const fs::path marker = runtime / "marker", note = runtime / "update-failed.txt";
    // Recreates what an install leaves behind: the old build set aside and a new one in its place.
    // Each round ends with the original back under its own name, so the next can start the same
    // way.
    fs::rename(exe_, app_ / "trelvo.old");
    write_file(exe_, build);
    fs::permissions(exe_, fs::perms(0755));
    setenv("UPDATE_TEST_MARKER", marker.c_str(), 1);
    auto started = relaunch_when_released(exe_, runtime / "lock", note);
    unsetenv("UPDATE_TEST_MARKER");
    ASSERT_TRUE(started.ok()) << started.error().message;
    std::string notes;
    // The relaunch returns before its outcome is known, so the marker is polled for up to 30
    // seconds (600 times 50 ms). The broken builds never write to it, so the first text comes from
    // the restored one.
    for (int i = 0; i < 600 && notes.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      notes = read_file(marker);
    }
    EXPECT_EQ(notes, "new: lock free exe " + exe_.string() + "\n") << reason;
    EXPECT_EQ(read_file(exe_), original_) << reason;
    EXPECT_FALSE(fs::exists(app_ / "trelvo.old")) << reason;
    // Read before the next line, which takes the note and deletes it. The file keeps the exact
    // reason, while the caller gets a general sentence.
    EXPECT_EQ(read_file(note), reason);
    EXPECT_EQ(take_update_failure_at(note), "The new version did not start, so Trelvo went back to the previous one.");
    EXPECT_FALSE(fs::exists(note));
  }
  EXPECT_EQ(take_update_failure_at(app_ / "update-failed.txt"), std::nullopt);
}

// The whole round in a copy of the small program: check, download, install, relaunch. The
// old copy holds the single-instance lock and quits slowly; the new one must find the lock
// free without waiting for it.
TEST_F(Install, RelaunchedBuildRunsAfterTheOldOneLetGoOfTheLock) {
  TempDir runtime;
  const fs::path marker = runtime / "marker";
  // A private runtime folder keeps the lock apart from that of any program really running on this
  // machine.
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  setenv("UPDATE_TEST_MARKER", marker.c_str(), 1);
  setenv("TRELVOHQ_SERVICE_CA", server_->ca_file().c_str(), 1);
  // The copy at exe_ updates itself. Its exit status tells which step failed (3 lock, 4 check, 5
  // download, 6 install), and the marker holds the message.
  auto run = run_process({exe_.string(), "update", server_->base() + "/manifest"}, std::chrono::seconds(120));
  unsetenv("TRELVOHQ_SERVICE_CA");
  unsetenv("UPDATE_TEST_MARKER");
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << read_file(marker);

  std::string notes;
  for (int i = 0; i < 600; ++i) {
    notes = read_file(marker);
    // Waits for "new:" and not just for any text, because the old copy's line is written first.
    if (notes.find("new:") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The order of the lines is the proof: the old copy writes "old: exit" after sleeping 1.5
  // seconds, so a new one started too early would come first or report the lock as held.
  EXPECT_EQ(notes, "old: exit\nnew: lock free exe " + exe_.string() + "\n");
  EXPECT_EQ(read_file(exe_), build("two"));
  EXPECT_EQ(mode_of(exe_), 0755u);
  EXPECT_EQ(read_file(app_ / "trelvo.old"), original_);
}

}  // namespace
}  // namespace trelvo
