#include "core/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "core/private_mounts.h"
#include "core/temp_dir.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// lstat describes a link itself and not its target. A missing entry gives 0, so a test that
// compares inodes must first take the number while the entry exists.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Because of lstat, a dangling link also counts as present.
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(Migration, MovesEverythingAndRenamesTheLogs) {
  TempDir t;
  // The parent "deep" does not exist yet, so the migration has to create the missing folders above
  // the new home.
  const fs::path old_dir = t / "DuskWarp", new_dir = t / "deep" / "TrelvoHQ";
  write_file(old_dir / "duskwarp.log", "log");
  write_file(old_dir / "duskwarp.log.1", "older log");
  write_file(old_dir / "user-settings.json", "{}");
  write_file(old_dir / "only-old" / "file", "x");
  // A rename keeps the inode number while a copy gets a new one, so comparing it later shows that
  // the folder was moved in one piece.
  const ino_t sub = inode(old_dir / "only-old");
  migrate_old_home(old_dir, new_dir);
  EXPECT_EQ(read_file(new_dir / "trelvo.log"), "log");
  EXPECT_EQ(read_file(new_dir / "trelvo.log.1"), "older log");
  EXPECT_EQ(read_file(new_dir / "user-settings.json"), "{}");
  EXPECT_EQ(inode(new_dir / "only-old"), sub) << "a folder only on the old side moves whole";
  EXPECT_EQ(read_file(new_dir / "only-old" / "file"), "x");
  EXPECT_FALSE(present(old_dir));
}

TEST(Migration, ExistingFilesWinAndSubfoldersMergeEntryByEntry) {
  TempDir t;
  const fs::path old_dir = t / "old", new_dir = t / "new";
  write_file(old_dir / "user-settings.json", "old");
  write_file(new_dir / "user-settings.json", "new");
  // The log collides under its new name: duskwarp.log would become trelvo.log, which already
  // exists, so the new side's text must survive.
  write_file(old_dir / "duskwarp.log", "old log");
  write_file(new_dir / "trelvo.log", "new log");
  write_file(old_dir / "both" / "a", "a");
  write_file(old_dir / "both" / "b", "old b");
  write_file(new_dir / "both" / "b", "new b");
  // A folder cannot be merged into a file of the same name, so both sides must stay as they are.
  write_file(old_dir / "file-vs-folder" / "x", "x");
  write_file(new_dir / "file-vs-folder", "a file");
  migrate_old_home(old_dir, new_dir);
  EXPECT_EQ(read_file(new_dir / "user-settings.json"), "new");
  EXPECT_EQ(read_file(old_dir / "user-settings.json"), "old");
  EXPECT_EQ(read_file(new_dir / "trelvo.log"), "new log");
  EXPECT_EQ(read_file(new_dir / "both" / "a"), "a");
  EXPECT_EQ(read_file(new_dir / "both" / "b"), "new b");
  EXPECT_EQ(read_file(old_dir / "both" / "b"), "old b");
  EXPECT_FALSE(present(old_dir / "both" / "a"));
  EXPECT_EQ(read_file(new_dir / "file-vs-folder"), "a file");
  EXPECT_EQ(read_file(old_dir / "file-vs-folder" / "x"), "x");
  EXPECT_TRUE(present(old_dir)) << "an old folder that still holds entries stays";
}

TEST(Migration, NeverFollowsALinkInTheNewFolder) {
  TempDir t;
  const fs::path old_dir = t / "old", new_dir = t / "new", outside = t / "outside";
  write_file(old_dir / "sub" / "planted", "x");
  fs::create_directories(outside);
  fs::create_directories(new_dir);
  // If the migration merged into "sub" as if it were a real folder, "planted" would land in
  // "outside". The entry has to stay on the old side instead.
  fs::create_directory_symlink(outside, new_dir / "sub");
  migrate_old_home(old_dir, new_dir);
  EXPECT_FALSE(present(outside / "planted"));
  EXPECT_EQ(read_file(old_dir / "sub" / "planted"), "x");
}

TEST(Migration, AcrossFileSystemsFilesAreCopiedAndTheirSourcesStay) {
  const fs::path shm = "/dev/shm";
  struct stat a {}, b {};
  // rename() cannot cross file systems, so the copying path is reached only if the two folders lie
  // on different devices. Where they share one, the test would merely repeat the renaming case,
  // and so it skips.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(fs::temp_directory_path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system other than the temporary folder's";
  TempDir other(shm), t;
  const fs::path old_dir = other / "DuskWarp", new_dir = t / "TrelvoHQ";
  write_file(old_dir / "duskwarp.log", "log line\n");
  write_file(old_dir / "user-settings.json", std::string(200000, 'x'));
  write_file(old_dir / "folder" / "inner", "stays");
  migrate_old_home(old_dir, new_dir);
  EXPECT_EQ(read_file(new_dir / "trelvo.log"), "log line\n");
  EXPECT_EQ(read_file(new_dir / "user-settings.json"), std::string(200000, 'x'));
  struct stat copy {};
  ASSERT_EQ(::stat((new_dir / "user-settings.json").c_str(), &copy), 0);
  // The copy is open to its owner alone, whatever mode the source had.
  EXPECT_EQ(copy.st_mode & 0777, 0600u);
  EXPECT_TRUE(present(old_dir / "duskwarp.log")) << "a copied file keeps its source";
  EXPECT_FALSE(present(new_dir / "folder")) << "only regular files are copied";

  // The next start skips what is there already.
  write_file(new_dir / "trelvo.log", "newer\n");
  // The sources stayed behind, so a second run meets duskwarp.log again. It must not put the old
  // text over a log that has been written to since.
  migrate_old_home(old_dir, new_dir);
  EXPECT_EQ(read_file(new_dir / "trelvo.log"), "newer\n");
}

// The private folders of root copies, in the test's own mount namespace only.
bool private_var_lib() { return mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") == 0; }

// Runs each test with the variables that steer the choice of folder unset, so the result depends
// on what the test sets and not on the shell that started it. A variable newly read by the code
// under test belongs in kVars too, or its outside value leaks in.
class HomeEnv : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. An
      // empty optional records that the variable was not set, which differs from set but empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  static constexpr const char* kVars[] = {"TRELVOHQ_HOME", "DUSKWARP_HOME", "XDG_DATA_HOME",
                                          "HOME",          "PKEXEC_UID",    "SUDO_UID"};
  // The name pointers refer to the string literals in kVars, so they stay valid until TearDown.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  TempDir t_;
};

// Walks down the order of precedence by removing one variable at a time: TRELVOHQ_HOME,
// DUSKWARP_HOME, XDG_DATA_HOME, then .local/share below HOME. The old folder is planted below
// XDG_DATA_HOME, so it must stay put until neither override is set.
TEST_F(HomeEnv, ChoiceOfFolder) {
  write_file(t_ / "xdg" / "DuskWarp" / "user-settings.json", "{}");
  setenv("XDG_DATA_HOME", (t_ / "xdg").c_str(), 1);
  setenv("HOME", (t_ / "home").c_str(), 1);

  setenv("TRELVOHQ_HOME", (t_ / "override" / "a").c_str(), 1);
  setenv("DUSKWARP_HOME", (t_ / "older-override").c_str(), 1);
  EXPECT_EQ(resolve_home_dir(), t_ / "override" / "a");
  unsetenv("TRELVOHQ_HOME");
  EXPECT_EQ(resolve_home_dir(), t_ / "older-override");
  unsetenv("DUSKWARP_HOME");
  EXPECT_TRUE(present(t_ / "xdg" / "DuskWarp" / "user-settings.json")) << "no migration under an override";
  struct stat st {};
  ASSERT_EQ(::stat((t_ / "override" / "a").c_str(), &st), 0);
  // The call created this folder, parents included, and gave it access for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(resolve_home_dir(), t_ / "xdg" / "TrelvoHQ");
  EXPECT_TRUE(present(t_ / "xdg" / "TrelvoHQ" / "user-settings.json"));
  EXPECT_FALSE(present(t_ / "xdg" / "DuskWarp"));

  setenv("XDG_DATA_HOME", "relative/xdg", 1);  // not absolute: ignored
  EXPECT_EQ(resolve_home_dir(), t_ / "home" / ".local" / "share" / "TrelvoHQ");
}

// The old name is a link here. Moving its contents would empty a folder somewhere else, so the new
// home is chosen but "elsewhere" keeps its file.
TEST_F(HomeEnv, LinkedOldFolderIsNotMigrated) {
  write_file(t_ / "elsewhere" / "user-settings.json", "{}");
  fs::create_directories(t_ / "xdg");
  fs::create_directory_symlink(t_ / "elsewhere", t_ / "xdg" / "DuskWarp");
  setenv("XDG_DATA_HOME", (t_ / "xdg").c_str(), 1);
  EXPECT_EQ(resolve_home_dir(), t_ / "xdg" / "TrelvoHQ");
  EXPECT_TRUE(present(t_ / "elsewhere" / "user-settings.json"));
  EXPECT_FALSE(present(t_ / "xdg" / "TrelvoHQ" / "user-settings.json"));
}

// pkexec and sudo give the root copy root's HOME and no XDG variables: the copy a user
// started keeps that user's folder, and what it creates there belongs to the user.
TEST_F(HomeEnv, ARootCopyStartedForAUserKeepsThatUsersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand in a passwd entry";
  const fs::path user_home = t_ / "user", root_home = t_ / "root", xdg = t_ / "xdg";
  fs::create_directories(user_home);
  ASSERT_EQ(chown(user_home.c_str(), 4242, 4242), 0);
  // Makes user 4242 known with a home below the temporary folder, so looking up that account's
  // home leads there.
  write_file(t_ / "passwd", "root:x:0:0:root:/root:/bin/sh\ntester:x:4242:4242::" + user_home.string() + ":/bin/sh\n");
  const std::string out = test::in_private_mounts([&] {
    if (!test::private_etc({{"passwd", (t_ / "passwd").string()}})) return std::string("no private /etc");
    setenv("HOME", root_home.c_str(), 1);
    std::string r;
    // Each variable is tried alone and removed again, so the second round cannot pass on the
    // strength of the first.
    for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
      setenv(var, "4242", 1);
      r += resolve_home_dir().string() + "\n";
      unsetenv(var);
    }
    setenv("PKEXEC_UID", "0", 1);  // root itself went through pkexec
    r += app_data_dir().string() + "\n";
    setenv("PKEXEC_UID", "4242", 1);
    // An XDG_DATA_HOME that is set wins over the starting user's folder, even in a root copy.
    setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    r += app_data_dir().string() + "\n";
    unsetenv("XDG_DATA_HOME");
    // Changes only the effective user. The real user stays root, which is what lets seteuid(0)
    // switch back afterwards.
    if (seteuid(4242) != 0) return r + "seteuid failed";
    r += app_data_dir().string() + "\n";  // not root: the variable says nothing
    (void)!seteuid(0);
    return r;
  });
  if (out == test::kNoPrivateMounts) GTEST_SKIP() << out;
  const std::string home = (user_home / ".local" / "share" / "TrelvoHQ").string();
  const std::string root_data = (root_home / ".local" / "share").string();
  // The five lines follow the calls: the user's folder for PKEXEC_UID and for SUDO_UID, root's own
  // data folder for uid 0, the XDG folder, and root's data folder again once the process is not
  // effectively root.
  EXPECT_EQ(out, home + "\n" + home + "\n" + root_data + "\n" + xdg.string() + "\n" + root_data + "\n");
  // The user's home was empty, so .local and share were created on the way too. Left to root, they
  // would keep the user from adding anything of their own there.
  for (const fs::path& p : {user_home / ".local", user_home / ".local" / "share", fs::path(home)}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 4242u) << p;
  }
}

// A user can plant links and folders of other owners in their own folder; the root copy
// started for them settles and migrates it without ever writing outside it.
TEST_F(HomeEnv, ARootCopyRefusesALinkOrAForeignFolderInTheUsersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand in a passwd entry";
  const fs::path user_home = t_ / "user", root_home = t_ / "root", victim = t_ / "victim";
  const fs::path share = user_home / ".local" / "share";
  write_file(t_ / "passwd", "root:x:0:0:root:" + root_home.string() + ":/bin/sh\ntester:x:4242:4242::" +
                                user_home.string() + ":/bin/sh\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"the home folder is a link to root's folder",
       [&] { fs::create_directory_symlink(victim, share / "TrelvoHQ"); }},
      {"a parent of the home folder is a link",
       [&] {
         // share already holds the old folder at this point, so it must be removed before a link
         // can take its name.
         fs::remove_all(share);
         fs::create_directory_symlink(victim, share);
       }},
      {"the home folder belongs to another account",
       [&] {
         fs::create_directories(share / "TrelvoHQ");
         ASSERT_EQ(chown((share / "TrelvoHQ").c_str(), 5555, 5555), 0);
       }},
  };
  for (const auto& c : cases) {
    // The folders are rebuilt for each case, since a plant replaces parts of the user's tree and
    // leftovers would blur the check that victim is empty.
    fs::remove_all(user_home);
    fs::remove_all(victim);
    fs::remove_all(root_home);
    fs::create_directories(victim);
    write_file(share / "DuskWarp" / "planted", "x");
    // Everything is handed to the user before the plant runs, so the planted link or folder is the
    // one thing that can cause the refusal. lchown acts on the entry itself and follows no link.
    for (const fs::path& p : {user_home, user_home / ".local", share, share / "DuskWarp", share / "DuskWarp" / "planted"})
      ASSERT_EQ(lchown(p.c_str(), 4242, 4242), 0);
    c.plant();
    const std::string out = test::in_private_mounts([&] {
      if (!test::private_etc({{"passwd", (t_ / "passwd").string()}})) return std::string("no private /etc");
      // The fallback lies below /var/lib, so an empty tmpfs there keeps the test from writing to
      // the machine's real folder.
      if (!private_var_lib()) return std::string("tmpfs on /var/lib failed");
      setenv("PKEXEC_UID", "4242", 1);
      std::string r = resolve_home_dir().string() + "\n";
      for (const auto& n : take_home_notes()) r += n + "\n";
      return r;
    });
    if (out == test::kNoPrivateMounts) GTEST_SKIP() << out;
    EXPECT_EQ(out.rfind("/var/lib/trelvo/4242\n", 0), 0u) << c.name << "\n" << out;
    EXPECT_NE(out.find("is not a private folder of user 4242"), std::string::npos) << c.name << "\n" << out;
    // Empty means two things: no home was set up through the link, and "planted" was not migrated
    // through it.
    EXPECT_TRUE(fs::is_empty(victim)) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << c.name << ": nothing was handed to the user";
  }
}

// TRELVOHQ_HOME is the window's folder for a root copy only when that user alone can change
// it and the way there; else the copy works in a private folder of root's own for the user
// and leaves the named folder as it is.
TEST_F(HomeEnv, ARootCopyTakesTheNamedFolderOnlyWhenTheUserAloneControlsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own folders as other users";
  // The mode is set by chmod because the one given at creation is cut by the umask; 01777 would
  // otherwise lose bits. Callers make the outer folder first, so that it too gets the owner and
  // mode they name.
  auto dir = [&](const fs::path& p, uid_t uid, mode_t mode) {
    fs::create_directories(p);
    EXPECT_EQ(chown(p.c_str(), uid, uid), 0);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
  };
  auto link = [&](const fs::path& p, const fs::path& to, uid_t uid) {
    // create_directory_symlink takes the target first and the link second, the reverse of this
    // helper's order.
    fs::create_directory_symlink(to, p);
    EXPECT_EQ(lchown(p.c_str(), uid, uid), 0);
  };
  dir(t_ / "user", 4242, 0700);
  // A row passes or fails on the whole way to the folder, not just on the folder itself. The
  // sticky row is taken though anyone may write to the parent, since the sticky bit keeps others
  // from renaming or removing the user's entry; the same parent without that bit is refused.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string given;
    bool taken;
    std::string held = {};  // the folder taken, when not `given`
  } cases[] = {
      {"the user's own folder", [] {}, (t_ / "user").string(), true},
      {"a link root owns on the way", [&] { link(t_ / "root-link", t_ / "user", 0); }, (t_ / "root-link").string(),
       true},
      {"below a sticky folder of root's", [&] { dir(t_ / "sticky", 0, 01777), dir(t_ / "sticky" / "u", 4242, 0700); },
       (t_ / "sticky" / "u").string(), true},
      {"a relative path", [] {}, "user", false},
      {"a folder root owns", [&] { dir(t_ / "etc", 0, 0755); }, (t_ / "etc").string(), false},
      {"writable by the user's group", [&] { dir(t_ / "group", 4242, 0770); }, (t_ / "group").string(), false},
      {"below another user's folder", [&] { dir(t_ / "other", 5555, 0755), dir(t_ / "other" / "u", 4242, 0700); },
       (t_ / "other" / "u").string(), false},
      {"below a folder anyone may change", [&] { dir(t_ / "open", 0, 0777), dir(t_ / "open" / "u", 4242, 0700); },
       (t_ / "open" / "u").string(), false},
      {"a link the user owns", [&] { link(t_ / "user-link", t_ / "etc", 4242); }, (t_ / "user-link").string(), false},
      {"missing", [] {}, (t_ / "missing").string(), false},
      // Other spellings of the user's folder are taken in one spelling, so the files joined
      // onto it are found in the folder held open.
      {"a trailing slash", [] {}, (t_ / "user").string() + "/", true, (t_ / "user").string()},
      {"doubled and dotted", [] {}, t_.path().string() + "//./user/.", true, (t_ / "user").string()},
      {"a \"..\" that comes back", [] {}, (t_ / "user" / ".." / "user").string(), true, (t_ / "user").string()},
      {"a \"..\" after a link, leading elsewhere than its spelling",
       [&] { dir(t_ / "sub" / "x", 0, 0755), dir(t_ / "sub" / "user", 4242, 0700), link(t_ / "lnk", t_ / "sub" / "x", 0); },
       (t_ / "lnk" / ".." / "user").string(), false},
  };
  // Plants add up from row to row: the user's link points at the "etc" folder of an earlier row.
  // In the last row lnk leads to sub/x, so the system resolves lnk/../user to sub/user, while
  // shortening the text gives the plain user folder. Both belong to 4242, yet the path is refused
  // because the two disagree.
  for (const auto& c : cases) {
    c.plant();
    const std::string out = test::in_private_mounts([&] {
      // Each row mounts a new tmpfs, so a private folder found below was made for this row.
      if (!private_var_lib()) return std::string("tmpfs on /var/lib failed");
      setenv("PKEXEC_UID", "4242", 1);
      setenv("TRELVOHQ_HOME", c.given.c_str(), 1);
      std::string r = resolve_home_dir().string() + "\n";
      for (const auto& n : take_home_notes()) r += n + "\n";
      struct stat st {};
      // Adds a line only if the fallback folder exists. The mask 07777 also shows set-id and
      // sticky bits, which 0777 would hide.
      if (::stat("/var/lib/trelvo/4242", &st) == 0) r += fmt::format("private {} {:o}\n", st.st_uid, st.st_mode & 07777);
      return r;
    });
    if (out == test::kNoPrivateMounts) GTEST_SKIP() << out;
    if (c.taken) {
      // Comparing the whole text also proves that a taken folder leaves no note and no private
      // folder behind. For the trailing slash, the path comes back without it.
      EXPECT_EQ(out, (c.held.empty() ? c.given : c.held) + "\n") << c.name;
    } else {
      EXPECT_EQ(out.rfind("/var/lib/trelvo/4242\nthe folder " + c.given + " is not a private folder of user 4242", 0),
                0u)
          << c.name << "\n" << out;
      // Owner 0 and mode 700: the fallback is kept for user 4242 but belongs to root, so that user
      // cannot change it.
      EXPECT_NE(out.find("\nprivate 0 700\n"), std::string::npos) << c.name << "\n" << out;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((t_ / "etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "a refused folder is left as it is";
}

// The old folder is moved relative to descriptors: a link inside it moves as a link,
// and an old folder that is not the user's is left alone.
TEST_F(HomeEnv, ARootCopyMigratesOnlyTheUsersOwnOldFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand in a passwd entry";
  const fs::path user_home = t_ / "user", share = user_home / ".local" / "share", outside = t_ / "outside";
  write_file(t_ / "passwd", "root:x:0:0:root:" + (t_ / "root").string() + ":/bin/sh\ntester:x:4242:4242::" +
                                user_home.string() + ":/bin/sh\n");
  write_file(share / "DuskWarp" / "user-settings.json", "{}");
  write_file(outside / "secret", "root's");
  fs::create_directory_symlink(outside, share / "DuskWarp" / "linked");
  // The link is in this list, and lchown changes the link alone. A plain chown would follow it and
  // give "outside" to the user.
  for (const fs::path& p : {user_home, user_home / ".local", share, share / "DuskWarp",
                            share / "DuskWarp" / "user-settings.json", share / "DuskWarp" / "linked"})
    ASSERT_EQ(lchown(p.c_str(), 4242, 4242), 0);
  const std::string out = test::in_private_mounts([&] {
    if (!test::private_etc({{"passwd", (t_ / "passwd").string()}})) return std::string("no private /etc");
    setenv("SUDO_UID", "4242", 1);
    std::string r = resolve_home_dir().string() + "\n";
    for (const auto& n : take_home_notes()) r += n + "\n";
    return r;
  });
  if (out == test::kNoPrivateMounts) GTEST_SKIP() << out;
  // The exact match leaves no room for notes, so the migration met nothing it had to refuse.
  EXPECT_EQ(out, (share / "TrelvoHQ").string() + "\n");
  EXPECT_EQ(read_file(share / "TrelvoHQ" / "user-settings.json"), "{}");
  // The link arrives as a link. Following it would have moved or copied the file in "outside"
  // instead.
  EXPECT_TRUE(fs::is_symlink(share / "TrelvoHQ" / "linked"));
  EXPECT_EQ(read_file(outside / "secret"), "root's");
  EXPECT_FALSE(present(share / "DuskWarp"));

  // An old folder that root owns inside the user's folder is not the user's to move.
  write_file(share / "DuskWarp" / "other", "root's");
  // The first run removed the old folder, so the write above made a new one, owned by root because
  // it was not handed to the user. That ownership alone must stop the migration, although the
  // folders around it are the user's.
  const std::string again = test::in_private_mounts([&] {
    if (!test::private_etc({{"passwd", (t_ / "passwd").string()}})) return std::string("no private /etc");
    setenv("SUDO_UID", "4242", 1);
    std::string r = resolve_home_dir().string() + "\n";
    for (const auto& n : take_home_notes()) r += n + "\n";
    return r;
  });
  EXPECT_NE(again.find("the old folder " + (share / "DuskWarp").string() + " was not moved"), std::string::npos)
      << again;
  EXPECT_EQ(read_file(share / "DuskWarp" / "other"), "root's");
  EXPECT_FALSE(present(share / "TrelvoHQ" / "other"));
}

// The last fallback is the account's own home: tried with a stand-in passwd entry, so
// the real home of whoever runs the tests is never touched.
TEST_F(HomeEnv, LastFallbackIsAbsolute) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand in a passwd entry (the real home stays untouched)";
  const fs::path root_home = t_ / "root-home";
  write_file(t_ / "passwd", "root:x:0:0:root:" + root_home.string() + ":/bin/sh\n");
  const std::string out = test::in_private_mounts([&] {
    if (!test::private_etc({{"passwd", (t_ / "passwd").string()}})) return std::string("no private /etc");
    // The fixture has unset HOME and the XDG variable, so the passwd entry is the one source left.
    // The expected result is .trelvohq directly in that home, without .local/share.
    return resolve_home_dir().string();
  });
  if (out == test::kNoPrivateMounts) GTEST_SKIP() << out;
  EXPECT_EQ(out, (root_home / ".trelvohq").string());
  // root-home itself did not exist before, so the call created it along with the folder inside.
  EXPECT_TRUE(is_directory(root_home / ".trelvohq"));
}

TEST(ExeDir, IsTheFolderOfThisTest) {
  // Both sides are made canonical, so a build folder reached through a link still compares equal.
  // The expected path ties this test to where the build puts its program: tests/core below the
  // binary folder.
  EXPECT_EQ(fs::canonical(exe_dir()), fs::canonical(fs::path(TRELVO_BINARY_DIR) / "tests" / "core"));
}

}  // namespace
}  // namespace trelvo
