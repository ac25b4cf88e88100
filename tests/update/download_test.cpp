/*
 * Follows a download from the raw HTTPS stream to the verified file on disk. Each test starts its
 * own server with generated bodies and, for the update code, makes its certificate trusted before
 * fetching. A good download must end as a private file in a folder of its own, while a refused or
 * interrupted one must leave the temporary folder empty. The memory test runs the download in a
 * child process, so that the test's own buffers don't count.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "account/service.h"
#include "platform/spawn.h"
#include "support.h"
#include "update/verified.h"

namespace trelvo {
namespace {

using testing::HttpsServer;
using testing::pattern_body;
using testing::run_download;
using testing::sha256_hex;
using testing::TempFolder;
using Routes = nlohmann::json;

// Needed where the update code runs in this process. The stream test names the CA file in its
// request instead, and the memory test passes it to its child through the environment.
void trust(const HttpsServer& s) { set_service_config(ServiceConfig{"https://service.invalid", "", s.ca_file()}); }

TEST(HttpsStream, BodyGoesToTheSinkUpToTheLimit) {
  // The sizes lie around the limit of 100 used below: 99 is under it, 100 meets it exactly, 5000
  // is far over.
  HttpsServer s(Routes{{"/b0", {{"size", 0}}},
                       {"/b99", {{"size", 99}}},
                       {"/b100", {{"size", 100}}},
                       {"/b5000", {{"size", 5000}}},
                       {"/moved", {{"status", 302}, {"headers", {{"Location", "/b99"}}}, {"body", "see /b99"}}},
                       {"/gone", {{"status", 404}, {"body", "not here"}}}});
  ASSERT_TRUE(s.ready());
  struct Case {
    const char* path;
    long status;
    std::uint64_t bytes;
    bool limit_reached;
  };
  // limit_reached means that 100 bytes were delivered, not that more were waiting, so a body of
  // exactly 100 sets it too. The redirect is followed and its own text "see /b99" must not reach
  // the sink. An error status keeps the sink empty and puts the body into the reply.
  for (const Case& c : {Case{"/b0", 200, 0, false}, Case{"/b99", 200, 99, false}, Case{"/b100", 200, 100, true},
                        Case{"/b5000", 200, 100, true}, Case{"/moved", 200, 99, false}, Case{"/gone", 404, 0, false}}) {
    std::string got;
    HttpRequest r;
    r.url = s.base() + c.path;
    r.ca_file = s.ca_file();
    auto reply = https_download(r, HttpBodySink{[&](std::string_view b) {
                                                  got.append(b);
                                                  return Status{};
                                                },
                                                100});
    ASSERT_TRUE(reply.ok()) << c.path << ": " << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->bytes, c.bytes) << c.path;
    EXPECT_EQ(reply->limit_reached, c.limit_reached) << c.path;
    // Works for the cut body as well, because a shorter pattern is the beginning of a longer one:
    // 5000 bytes cut at 100 equal pattern_body(100).
    EXPECT_EQ(got, pattern_body(c.bytes)) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(reply->body, "not here");
    }
  }

  HttpRequest r;
  r.url = s.base() + "/b5000";
  r.ca_file = s.ca_file();
  // A sink can stop the transfer by returning an error, and its message comes out unchanged.
  auto refused = https_download(r, HttpBodySink{[](std::string_view) -> Status { return fail("disk full"); }});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "disk full");
}

TEST(UpdateDownload, GoodBuildIsVerifiedInAPrivateFolder) {
  const std::string body = pattern_body(300'000);
  std::string upper = sha256_hex(body);
  // The digest is compared without regard to case, so an upper-case one must pass.
  for (char& c : upper) c = char(toupper(c));
  HttpsServer s(Routes{{"/build", {{"size", body.size()}}}});
  ASSERT_TRUE(s.ready());
  trust(s);
  TempFolder tmp;
  // The signature covers the version exactly as the manifest spells it; the characters dropped for
  // the file name below play no part in it.
  auto path = run_download(Manifest{"1.2.0-rc/1", s.base() + "/build", upper, "", testing::sign_bytes("1.2.0-rc/1", body)});
  ASSERT_TRUE(path.ok()) << path.error().message;
  const std::filesystem::path file = *path;
  EXPECT_EQ(file.filename(), "trelvo-1.2.0rc1");
  EXPECT_EQ(file.parent_path().parent_path(), tmp.path());
  // lstat doesn't follow links, so the modes and the regular-file check are about the entries
  // themselves. The mask 07777 also brings in the set-id and sticky bits, which must be clear.
  struct stat st {};
  ASSERT_EQ(lstat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(trelvo::test::read_file(file), body);
  // Slashes are dropped and dots kept, so a version can't lead out of the download's folder:
  // "../../etc/x" becomes "....etcx", a single name.
  EXPECT_EQ(download_file_name("../../etc/x"), "trelvo-....etcx");
}

TEST(UpdateDownload, RefusedBodiesLeaveNoFile) {
  const std::string small = pattern_body(1000);
  const std::string wrong(64, '0');
  HttpsServer s(Routes{{"/empty", {{"size", 0}}},
                       {"/limit", {{"size", kDownloadLimit}}},
                       {"/small", {{"size", small.size()}}},
                       {"/gone", {{"status", 500}, {"body", "oops"}}}});
  ASSERT_TRUE(s.ready());
  trust(s);
  // The order of the checks shows in the messages. The empty body has its right digest and fails
  // on size alone; the body of exactly kDownloadLimit has a wrong one and still fails on size
  // first. None of these manifests is signed, yet /small reports its checksum, so that comes
  // before the signature.
  const std::pair<Manifest, std::string> cases[] = {
      {{"2", s.base() + "/empty", sha256_hex(""), ""}, "the download is empty or too large"},
      {{"2", s.base() + "/limit", wrong, ""}, "the download is empty or too large"},
      {{"2", s.base() + "/small", wrong, ""},
       "checksum mismatch (expected " + wrong + ", got " + sha256_hex(small) + "); update refused"},
      {{"2", s.base() + "/gone", wrong, ""}, "update request failed: HTTP status 500"},
  };
  for (const auto& [manifest, want] : cases) {
    TempFolder tmp;
    auto got = run_download(manifest);
    ASSERT_FALSE(got.ok()) << manifest.url;
    EXPECT_EQ(got.error().message, want);
    // The text after << is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(tmp.files().empty()) << manifest.url << " left " << tmp.files().front();
  }
}

// A window that closes takes the folder of a download still running with it.
TEST(UpdateDownload, AClosingWindowRemovesAnUnfinishedDownload) {
  const std::string body = pattern_body(1000);
  // The delay holds the reply back, so the main thread can remove the folder while the download is
  // still running.
  HttpsServer s(Routes{{"/slow", {{"size", body.size()}, {"delay", 3}}}});
  ASSERT_TRUE(s.ready());
  trust(s);
  TempFolder tmp;
  std::optional<Result<std::string>> got;
  std::thread job([&] { got = download_verified(Manifest{"2", s.base() + "/slow", sha256_hex(body), "", testing::sign_bytes("2", body)}); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The folder's appearance is the sign that the download has begun; the 60 seconds keep a broken
  // one from hanging the test.
  while (std::filesystem::is_empty(tmp.path()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::is_empty(tmp.path())) << "the download never made its folder";
  remove_unfinished_downloads();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // The job writes `got`, so it is read only after the join. The folder is looked at once more
  // below, because the job might have written something after the removal.
  job.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message, "the window closed during the download");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Only the release key's signature of the very digest lets a download through; a build or a
// run without a key checks for updates but installs none.
TEST(UpdateDownload, OnlyTheReleaseKeysSignatureIsAccepted) {
  const std::string body = pattern_body(5000), sha = sha256_hex(body);
  HttpsServer s(Routes{{"/build", {{"size", body.size()}}}});
  ASSERT_TRUE(s.ready());
  trust(s);
  const auto& key = testing::ReleaseKey::get();
  const std::string good = key.sign_digest("2", sha);
  std::string flipped = good;
  // Swaps one character for a different one, whichever it was, so the text stays valid Base64 but
  // decodes to other bytes.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string not_signed = "The update is not signed, so it was refused.";
  const std::string wrong = "The update's signature does not match, so it was refused.";
  struct Case {
    const char* what;
    std::string signature, key;
    std::string error;  // empty: accepted
  };
  // The signature binds version and digest together: the same digest signed for "3" fails for "2".
  // A line break inside the Base64 is allowed. A key that can't be used gives the same answer as
  // no key at all, while a usable but different key reports a mismatch.
  const Case cases[] = {
      {"signed", good, key.public_base64(), ""},
      {"signed, line-wrapped", good.substr(0, 76) + "\n" + good.substr(76), key.public_base64(), ""},
      {"unsigned", "", key.public_base64(), not_signed},
      {"a changed signature", flipped, key.public_base64(), wrong},
      {"another file's signature", key.sign_digest("2", sha256_hex("another build")), key.public_base64(), wrong},
      {"a signature over another version", key.sign_digest("3", sha), key.public_base64(), wrong},
      {"not Base64", "!!not-base64!!", key.public_base64(), wrong},
      {"another key", good, "TeqRTyfnd700v3MA9AlgV+7Hpf3G+GaDQlBOxCpRe3M=", wrong},
      {"no key", good, "", kCannotVerifyUpdates},
      {"a key that is not one", good, "c2hvcnQ=", kCannotVerifyUpdates},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    // Set before each download, as this variable names the key to check against.
    setenv("TRELVOHQ_UPDATE_KEY", c.key.c_str(), 1);
    auto got = run_download(Manifest{"2", s.base() + "/build", sha, "", c.signature});
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().message, c.error) << c.what;
      EXPECT_TRUE(tmp.files().empty()) << c.what;
    }
  }
  // Puts the test release key back: the loop ends with an unusable one, and the environment
  // outlives this test.
  key.use();
}

// A signed build is refused unless it is newer than the running one: an old one, its faults
// known, would otherwise pass for an update.
TEST(UpdateDownload, AVersionNotAboveTheRunningOneIsRefusedEvenWhenSigned) {
  const std::string body = pattern_body(5000), sha = sha256_hex(body);
  HttpsServer s(Routes{{"/build", {{"size", body.size()}}}});
  ASSERT_TRUE(s.ready());
  trust(s);
  // One lower version and two equal ones: "v0.1" loses its 'v' and gains a zero piece, which makes
  // it 0.1.0. Digest and signature are right each time, so the version is the sole ground for
  // refusal.
  for (const char* version : {"0.0.9", "0.1.0", "v0.1"}) {
    TempFolder tmp;
    auto got = run_download(Manifest{version, s.base() + "/build", sha, "", testing::sign_bytes(version, body)});
    ASSERT_FALSE(got.ok()) << version;
    EXPECT_EQ(got.error().message, "The offered version is not newer than this one, so it was refused.") << version;
    EXPECT_TRUE(tmp.files().empty()) << version;
  }
}

// Peak resident memory of a download in a process of its own, in KiB.
long download_peak_kb(const HttpsServer& s, const std::string& path, std::size_t size) {
  TempFolder tmp;
  // The child inherits this; it is removed again right after the run so that later tests don't see
  // it.
  setenv("TRELVOHQ_SERVICE_CA", s.ca_file().c_str(), 1);
  const std::string sha = sha256_hex(pattern_body(size));
  // Signed for "1.0" because the helper program puts that version into the manifest it builds;
  // another one here would fail the signature check.
  auto run = run_process({UPDATE_FAKE_APP, "download", s.base() + path, sha, testing::ReleaseKey::get().sign_digest("1.0", sha)},
                         std::chrono::seconds(120), SpawnOptions{"", ChildOutput::Capture});
  unsetenv("TRELVOHQ_SERVICE_CA");
  // The -1 is not a measurement. ADD_FAILURE has already failed the test by then, so a negative
  // value can't let the comparison of the two sizes pass unnoticed.
  if (!run.ok() || run->exit_code != 0) {
    ADD_FAILURE() << (run.ok() ? run->output : run.error().message);
    return -1;
  }
  std::istringstream out(run->output);
  std::string ok;
  long before = 0, after = 0;
  // The child prints "ok", its peak before and its peak after the download. The earlier one is
  // read just to get to the later.
  out >> ok >> before >> after;
  EXPECT_EQ(ok, "ok") << run->output;
  return after;
}

TEST(UpdateDownload, MemoryDoesNotGrowWithTheBody) {
  constexpr std::size_t kSmall = 1'000'000, kLarge = 150'000'000;
  HttpsServer s(Routes{{"/small", {{"size", kSmall}}}, {"/large", {{"size", kLarge}}}});
  ASSERT_TRUE(s.ready());
  const long small = download_peak_kb(s, "/small", kSmall);
  const long large = download_peak_kb(s, "/large", kLarge);
  std::cout << "peak resident memory of a download: " << small << " KiB for 1 MB, " << large << " KiB for 150 MB\n";
  RecordProperty("peak_kb_1MB", std::to_string(small));
  RecordProperty("peak_kb_150MB", std::to_string(large));
  ASSERT_GT(small, 0);
  // Holding the bodies would put the two peaks about 145,500 KiB apart (149,000,000 bytes / 1024);
  // the allowance is 16,384 KiB.
  EXPECT_LT(large - small, 16 * 1024) << "the download is held in memory";
}

}  // namespace
}  // namespace trelvo
