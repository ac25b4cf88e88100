/*
 * Runs the document store against real files and checks what loading accepts, what saving leaves
 * on disk, what the warnings say and how the log cuts long records. Each store test works in a
 * TempDir of its own, and Doc is the small document that travels through store_save and
 * store_load. The captured log is shared between tests, so it is drained with take() before a step
 * whose lines are counted.
 */
#include "core/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/capture_log.h"
#include "core/files.h"
#include "core/settings.h"
#include "core/temp_dir.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using test::capture_log;
using test::read_file;
using test::TempDir;
using test::write_file;

// Only name is required: a document without items loads with an empty list, while one without name
// or with a wrong type is refused.
struct Doc {
  std::string name;
  std::vector<int> items;
  Json to_json() const { return Json::object({{"name", name}, {"items", items}}); }
  static Result<Doc> from_json(const Json& v) {
    auto rec = JsonRecord::open(v, {"name", "items"});
    if (!rec) return fail(rec.error());
    Doc d;
    TRELVO_TRY(rec->required("name", d.name));
    TRELVO_TRY(rec->optional("items", d.items));
    return d;
  }
};

// The mask drops the file type and keeps the permission and special bits, so results compare
// directly with 0600 or 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A directory is iterated in no particular order, so the names are sorted to allow comparison with
// a fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Byte order marks are skipped even when doubled, and white space may follow the document, but a
// second value or stray text may not. A repeated key is refused even with equal values. An empty
// file counts as damaged and is warned about, unlike a missing one.
TEST(Store, LoadAcceptsMarksAndTrailingSpaceAndRefusesTheRestWithOneWarning) {
  TempDir dir;
  const fs::path path = dir / "doc.json";
  struct Case {
    std::string text;
    bool loads;
  } cases[] = {
      {R"({"name":"a","items":[1]})", true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"name\":\"a\"}", true},
      {"{\"name\":\"a\"}\n  \n", true},
      {R"({"name":"a","later":{"x":[1,2]}})", true},
      {R"({"name":"a"}{"name":"b"})", false},
      {R"({"name":"a"} x)", false},
      {R"({"name":"a","ite)", false},  // truncated
      {R"({"name":7})", false},          // wrong type
      {R"({"items":[1]})", false},       // required key missing
      {R"({"name":"a","name":"a"})", false},
      {"", false},
  };
  capture_log().take();
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto doc = store_load<Doc>(path);
    EXPECT_EQ(doc.has_value(), c.loads) << c.text;
    auto lines = capture_log().take();
    if (c.loads) {
      EXPECT_TRUE(lines.empty()) << c.text;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_EQ(lines[0].rfind("Trelvo::store: could not parse " + path.string() + ": ", 0), 0u) << lines[0];
    }
    EXPECT_EQ(read_file(path), c.text) << "reading changed the file";
  }
  EXPECT_EQ(store_load<Doc>(dir / "missing.json"), std::nullopt);
  EXPECT_FALSE(store_load_value(dir.path()));  // a folder is not a document
  EXPECT_TRUE(capture_log().take().empty()) << "a missing file is not logged";
}

TEST(Store, SaveWritesPrettyPrivateFilesAndCreatesPrivateFolders) {
  TempDir dir;
  const fs::path path = dir / "home" / "sub" / "doc.json";
  // With no mask, the modes seen later are those the store itself asked for; a mask of 077 would
  // turn 0666 into 0600 and hide the difference. The mask belongs to the whole process, so it is
  // put back before the first assertion.
  mode_t old_mask = umask(0);
  auto saved = store_save(path, Doc{"a", {}});
  umask(old_mask);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(read_file(path), "{\n  \"name\": \"a\",\n  \"items\": []\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "home"), 0700u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);

  // An existing readable file is replaced by a private one.
  write_file(path, "{}");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(store_save(path, Doc{"b", {1, 2}}).ok());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(store_load<Doc>(path)->items, (std::vector<int>{1, 2}));
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"doc.json"});

  // A planted link is replaced, never written through.
  write_file(dir / "outside", "precious");
  fs::create_symlink(dir / "outside", dir / "linked.json");
  ASSERT_TRUE(store_save(dir / "linked.json", Doc{"c", {}}).ok());
  EXPECT_EQ(read_file(dir / "outside"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "linked.json"));
  EXPECT_EQ(store_load<Doc>(dir / "linked.json")->name, "c");
}

TEST(Store, FailedSaveKeepsTheOldFileWholeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path path = dir / "doc.json";
  ASSERT_TRUE(store_save(path, Doc{"old", {1}}).ok());
  const std::string before = read_file(path);

  // A write that fails half way: the file size limit (honoured even by root).
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  // By default this signal ends the process; when it is ignored, the write past the limit returns
  // an error to the store instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit drops, so the process can raise it again without privileges. The name
  // alone takes 4096 bytes, far more than 64.
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);
  auto saved = store_save(path, Doc{std::string(4096, 'x'), {}});
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(saved.ok());

  // A value the serializer refuses (not UTF-8) writes nothing.
  Json bad = Json::object({{"name", std::string("\xff")}});
  EXPECT_FALSE(store_save_value(path, bad).ok());

  // A folder in the way of the rename.
  fs::create_directories(dir / "taken.json" / "x");
  EXPECT_FALSE(store_save(dir / "taken.json", Doc{"new", {}}).ok());

  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"doc.json", "taken.json"}));
}

TEST(Store, ConcurrentSavesOfOneDocumentNeverMixTheirBytes) {
  TempDir dir;
  const fs::path path = dir / "doc.json";
  // The documents differ in name, length and numbers, so a file holding parts of both matches
  // neither.
  const Doc a{"a", std::vector<int>(20000, 1)}, b{"b", std::vector<int>(30000, 22)};
  ASSERT_TRUE(store_save(path, a).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, reads{0};
  auto writer = [&](const Doc& d) {
    for (int i = 0; i < 60; ++i)
      if (!store_save(path, d).ok()) ++failures;
  };
  std::thread reader([&] {
    while (!stop) {
      auto got = store_load<Doc>(path);
      // A failed load counts as a failure too: the first save ran before the threads started, and
      // replacing the file must leave no moment without a whole document.
      if (!got || !((got->name == "a" && got->items == a.items) || (got->name == "b" && got->items == b.items)))
        ++failures;
      ++reads;
    }
  });
  std::thread w1(writer, std::cref(a)), w2(writer, std::cref(b));
  w1.join();
  w2.join();
  // The reader loops until told to stop, so this comes after both writers are joined and before
  // the reader's own join, which would otherwise wait forever.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.json"});
  capture_log().take();
}

// A crash between creating a temporary and renaming it leaves the temporary behind;
// the next save of that document clears them, but never one a live writer holds.
TEST(Store, SaveRemovesTheLeftoverTemporariesOfItsDocumentOnly) {
  TempDir dir;
  // The temporaries that are cleared end in six characters. The first two names match and go;
  // "short" has five, and the last two belong to other documents.
  for (const char* name : {"doc.tmp.a1B2c3", "doc.tmp.zzzzzz", "doc.tmp.short", "other.tmp.a1B2c3", "held.tmp.x"})
    write_file(dir / name, "left");
  write_file(dir / "doc.tmp.HELD01", "in use");
  int held = ::open((dir / "doc.tmp.HELD01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock locks belong to the open file, not the process, so an attempt on a second descriptor in
  // this process conflicts with it just as one from another process would.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // linkxx has the right length, so being a link is what spares it, and its target must survive as
  // well.
  fs::create_symlink(dir / "other.tmp.a1B2c3", dir / "doc.tmp.linkxx");
  ASSERT_TRUE(store_save(dir / "doc.json", Doc{"a", {}}).ok());
  ::close(held);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"doc.json", "doc.tmp.HELD01", "doc.tmp.linkxx",
                                                             "doc.tmp.short", "held.tmp.x", "other.tmp.a1B2c3"}));
}

// A planted FIFO would block a reader for ever, a device or a huge file would fill
// memory; a root process also never reads through a link the user planted.
TEST(Store, ReadingRefusesWhatIsNoDocumentWithoutWaiting) {
  TempDir dir;
  write_file(dir / "real.json", R"({"name":"a"})");
  ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "device.json");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  {
    std::ofstream big(dir / "big.json");
    big << "{\"name\":\"";
  }
  fs::resize_file(dir / "big.json", kDocumentMaxBytes + 1);  // sparse: costs no space
  capture_log().take();
  for (const char* name : {"fifo.json", "device.json", "big.json"}) {
    EXPECT_FALSE(store_load<Doc>(dir / name)) << name;
    EXPECT_EQ(read_document_text(dir / name).state, DocumentText::State::Unreadable) << name;
  }
  auto linked = read_document_text(dir / "link.json");
  if (geteuid() == 0) {
    EXPECT_EQ(linked.state, DocumentText::State::Unreadable);
    EXPECT_FALSE(store_load<Doc>(dir / "link.json"));
  } else {
    EXPECT_EQ(linked.state, DocumentText::State::Read) << "an ordinary user's own link is theirs to use";
  }
  const auto lines = capture_log().take();
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.rfind("Trelvo::store: not reading " + dir.path().string(), 0), 0u) << l;
  EXPECT_EQ(store_load<Doc>(dir / "real.json")->name, "a");
}

// The settings hold a relay's configuration with its private key.
TEST(Store, AWarningAboutADamagedDocumentCarriesNoSecret) {
  TempDir dir;
  const std::string key = "cHJpdmF0ZS1rZXktZm9yLWEtdGVzdC1vbmx5LTAwMDA=";
  // The doubled backslash puts a backslash and an n into the JSON, a valid escape, so the damage
  // lies just where each text below adds it.
  const std::string conf = "[Interface]\\nPrivateKey = " + key;
  for (const std::string& text : {
           R"({"relays":[{"label":"a","region":"r","conf":")" + conf + "\n\"}]}",  // a raw line break
           R"({"relays":[{"label":"a","region":"r","conf":")" + conf,                // cut off
           R"({"relays":[{"label":"a","region":"r","conf":")" + conf + R"(","conf":"x"}]})",
           R"({"relays":[{"label":"a","region":"r","conf":")" + conf + R"("}], "last_game": )" + key,
       }) {
    write_file(dir / "user-settings.json", text);
    capture_log().take();
    EXPECT_FALSE(store_load_settings(dir / "user-settings.json"));
    const auto lines = capture_log().take();
    ASSERT_EQ(lines.size(), 1u) << text;
    // Ten characters are enough to catch a warning that quotes just a part of the key near the
    // damage.
    EXPECT_EQ(lines[0].find(key.substr(0, 10)), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("PrivateKey"), std::string::npos) << lines[0];
  }
}

TEST(Log, ARecordIsCutToItsLimitAtACharacterBoundary) {
  capture_log().take();
  log_warn("Trelvo::store", "could not parse x: {}", std::string(50 * 1024 * 1024, '7'));
  // One byte is left below the limit and the next character takes two, so the cut falls before it
  // and the text ends one byte short.
  log_warn("Trelvo", "{}{}", std::string(kLogRecordMaxBytes - 1, 'a'), "\u00e9\u00e9");
  log_info("Trelvo", "{}", std::string(kLogRecordMaxBytes, 'b'));
  const auto lines = capture_log().take();
  ASSERT_EQ(lines.size(), 3u);
  const std::string mark = " " + std::string(kLogCutMarker);
  // The limit covers the message without the "Trelvo::store: " prefix and the cut mark. The 19
  // bytes of "could not parse x: " count, so that many fewer sevens remain.
  EXPECT_EQ(lines[0], "Trelvo::store: could not parse x: " +
                          std::string(kLogRecordMaxBytes - std::string("could not parse x: ").size(), '7') + mark);
  EXPECT_EQ(lines[1], "Trelvo: " + std::string(kLogRecordMaxBytes - 1, 'a') + mark) << "never half a character";
  EXPECT_EQ(lines[2], "Trelvo: " + std::string(kLogRecordMaxBytes, 'b')) << "a record at the limit is whole";
}

}  // namespace
}  // namespace trelvo
