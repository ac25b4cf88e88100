// The port test's pure parts: switches, keys, down-loss arithmetic, the report, and the
// refusals that come before any connection.
#include "modes/port_test/port_test.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "access/key_pool.h"
#include "access/test_env.h"
#include "core/home.h"
#include "core/settings.h"
#include "modes/modes.h"

namespace trelvo {
namespace {

using testing::read_text;
using testing::write_text;

// Checks the port test from the inside out: first the functions that need no network, with exact
// expected values, then whole runs through run_port_test. The whole runs are steered by files in a
// temporary home that all tests of this program share: the settings supply the relay, and the pool
// file supplies the test keys. The fixture deletes those files before each test, so a test starts
// with no relay and no pool unless it writes them. Where a run gets as far as connecting, the
// relay is a loopback port that gives no handshake.
testing::TempHome* g_home = static_cast<testing::TempHome*>(
    ::testing::AddGlobalTestEnvironment(new testing::TempHome));

// The first switch decides, and the word after it must be a plain number with at most one leading
// plus. Everything else falls back to 5 minutes. The largest 64-bit value is still taken, while
// one more falls back to 5 instead of wrapping to 0.
TEST(PortTest, MinutesFollowTheSwitch) {
  const std::vector<std::pair<std::vector<std::string>, std::uint64_t>> cases = {
      {{"trelvo", "--port-test"}, 5},
      {{"trelvo", "--port-test", "abc"}, 5},
      {{"trelvo", "--port-test", "-3"}, 5},
      {{"trelvo", "--port-test", "+"}, 5},
      {{"trelvo", "--port-test", ""}, 5},
      {{"trelvo", "--port-test", "++7"}, 5},
      {{"trelvo", "--port-test", "+7"}, 7},
      {{"trelvo", "--port-test", "0"}, 0},
      {{"trelvo", "--port-test", "18446744073709551615"}, 18446744073709551615ull},
      {{"trelvo", "--port-test", "18446744073709551616"}, 5},
      {{"trelvo", "12", "--port-test", "3", "--port-test", "9"}, 3},
      {{"trelvo"}, 5},
  };
  for (const auto& [args, minutes] : cases) EXPECT_EQ(port_test_minutes(args), minutes) << ::testing::PrintToString(args);
}

// 32 bytes make 44 base64 characters, the last one a padding sign. Cutting the key to 43 loses the
// padding, 42 letters with two padding signs hold only 31 bytes, and 48 letters hold 36. White
// space around a key is accepted.
TEST(PortTest, SlotKeysMustBeBase64OfExactly32Bytes) {
  const std::string key = generate_wg_keypair().first;
  EXPECT_EQ(decode_slot_key(key), *decode_wg_key(key, "PrivateKey"));
  EXPECT_EQ(decode_slot_key(" \t" + key + "\n"), *decode_wg_key(key, "PrivateKey"));
  for (const std::string& bad : {std::string(""), std::string("not base64!"), key.substr(0, 43), std::string(42, 'A') + "==",
                                std::string(44, 'A') + "AAAA", key + key})
    EXPECT_FALSE(decode_slot_key(bad)) << bad;
}

// A gap adds the skipped datagrams to both counts: from 0 lost of 1, one arrival after a gap of
// two gives 2 lost of 4. A late arrival was already in the total as part of a gap, so it lowers
// the losses by one and leaves the total alone.
TEST(PortTest, DownLossIsCountedSignedAndClampedAtZero) {
  struct Case {
    DownCounts before;
    std::uint32_t accepted, gap, late;
    DownCounts after;
  } cases[] = {
      {{0, 0}, 1, 0, 0, {0, 1}},    // in order
      {{0, 1}, 1, 2, 0, {2, 4}},    // two missing before it
      {{2, 4}, 1, 0, 1, {1, 4}},    // a late one fills a gap: total unchanged
      {{0, 4}, 1, 0, 1, {0, 4}},    // late without a counted gap: never below zero
      {{3, 9}, 0, 0, 0, {3, 9}},    // a multipath copy
  };
  for (const auto& c : cases) {
    auto got = count_down(c.before, c.accepted, c.gap, c.late);
    EXPECT_EQ(got.lost, c.after.lost);
    EXPECT_EQ(got.total, c.after.total);
  }
}

// Builds a result with a fixed median of 1.5 and jitter of 0.5. The loss percentage is taken as
// given and not worked out from the other arguments, so the caller must keep it in step with sent,
// received and lost_ticks.
PortTestResult measured(std::string label, std::uint64_t sent, std::uint64_t received, double loss, double p95,
                        std::uint64_t lost_down, std::uint64_t total_down, std::vector<int> lost_ticks,
                        int ticks = 10) {
  PortTestResult r;
  r.label = std::move(label);
  r.stats = {sent, received, 1.5, p95, 0.5, loss};
  r.lost_down = lost_down;
  r.total_down = total_down;
  r.handshake_seen = true;
  for (int t = 0; t < ticks; ++t) r.loss_record[t] = false;
  for (int t : lost_ticks) r.loss_record[t] = true;
  return r;
}

TEST(PortTest, ReportComparesTheUsableConnections) {
  PortTestResult failed;
  failed.label = "x3 multi";
  failed.error = "no WireGuard handshake on this port (closed in the firewall, or not redirected on the relay)";
  PortTestResult silent = measured("spare", 10, 0, 100, 0, 0, 0, {0, 1, 2});
  const std::vector<PortTestResult> results = {
      measured("51820 plain", 10, 10, 0, 2.0, 0, 12, {}), failed,
      measured("443 single", 10, 8, 20, 3.0, 1, 11, {3, 4}),
      measured("51005 single", 10, 9, 10, 2.5, 3, 20, {3, 9}), silent};
  // The upward loss is an estimate: probes without a reply minus the datagrams lost on the way
  // down, not below zero. For 443 single that is 10 - 8 - 1 = 1; for 51005 single 10 - 9 - 3 is
  // negative and shows as 0.
  const std::vector<std::string> expected = {
      "",
      "connection      median      p95   jitter      loss    lost down      lost up",
      "51820 plain      1.5ms    2.0ms    0.5ms     0.00%         0/12        ~0/10",
      "x3 multi      no WireGuard handshake on this port (closed in the firewall, or not redirected on the relay)",
      "443 single       1.5ms    3.0ms    0.5ms    20.00%         1/11        ~1/10",
      "51005 single     1.5ms    2.5ms    0.5ms    10.00%         3/20        ~0/10",
      "spare            1.5ms    0.0ms    0.5ms   100.00%          0/0       ~10/10",
      "",
      "same moment, two connections: how often BOTH lost the same probe",
      "  51820 plain + 443 single: one copy lost 0.00%, BOTH copies lost 0.00% (if losses were random: 0.00%)",
      "  51820 plain + 51005 single: one copy lost 0.00%, BOTH copies lost 0.00% (if losses were random: 0.00%)",
      "  443 single + 51005 single: one copy lost 20.00%, BOTH copies lost 10.00% (if losses were random: 2.00%)",
      "  loss runs on 51820 plain (length: count): {}",
      "\nbest: 51820 plain (lowest loss, then p95)",
  };
  // Only connections with replies are paired, so the failed and the silent one have a row but no
  // comparison. 443 single lost ticks 3 and 4, 51005 single 3 and 9: they share one tick of ten,
  // 10%, where independent losses would give 20% of 10%, or 2%.
  EXPECT_EQ(port_test_result_lines(results), expected);
}

TEST(PortTest, LossRunsBestWayAndTheCasesWithoutComparison) {
  // Runs end at an answered probe; the run still open at the end is not counted.
  auto lossy = measured("443 single", 10, 5, 50, 9.0, 0, 0, {1, 2, 5, 8, 9});
  auto clean = measured("51005 single", 10, 10, 0, 30.0, 0, 0, {});
  auto lines = port_test_result_lines({lossy, clean});
  // Ticks 1 and 2 form a run of two and tick 5 a run of one; 8 and 9 reach the end of the record
  // and are left out. The runs shown belong to the first usable connection.
  EXPECT_EQ(lines.at(lines.size() - 2), "  loss runs on 443 single (length: count): {1: 1, 2: 1}");
  // Loss outranks p95: 0% at 30 ms beats 50% at 9 ms.
  EXPECT_EQ(lines.back(), "\nbest: 51005 single (lowest loss, then p95)");

  auto alone = port_test_result_lines({lossy});
  EXPECT_EQ(alone.size(), 4u) << "table, one row, a best line and no comparison";
  EXPECT_EQ(alone.back(), "\nbest: 443 single (lowest loss, then p95)");

  auto tie_a = measured("first", 10, 10, 0, 5.0, 0, 0, {});
  auto tie_b = measured("second", 10, 10, 0, 5.0, 0, 0, {});
  EXPECT_EQ(port_test_result_lines({tie_a, tie_b}).back(), "\nbest: first (lowest loss, then p95)");

  // A handshake alone does not make a result usable; without a single reply it is never named
  // best.
  PortTestResult no_reply = measured("51820 plain", 60, 0, 100, 0, 0, 0, {});
  EXPECT_EQ(port_test_result_lines({no_reply}).size(), 3u) << "no best line without a usable result";
}

class PortTestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(home_dir() / "settings.json");
    std::filesystem::remove(home_dir() / "user-settings.json");
    std::filesystem::remove(key_pool_path());
  }
  void settings(const std::string& conf) {
    write_text(home_dir() / "settings.json",
               "{\"relays\": [{\"label\": \"one\", \"region\": \"eu-west\", \"conf\": " + Json(conf).dump() + "}]}");
  }
};

TEST_F(PortTestRun, RefusesWithoutARelayOrWithABadOne) {
  auto none = run_port_test({"trelvo", "--port-test", "0"});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text, "no relay saved");
  write_text(home_dir() / "settings.json", "{\"relays\": [{\"label\": \"one\"}]}");
  EXPECT_EQ(run_port_test({"trelvo", "--port-test", "0"}).text, "no relay saved");
  // The config is checked before the pool is touched, so a refused relay leaves no pool file
  // behind.
  settings("[Interface]\nPrivateKey = nope\n");
  auto bad = run_port_test({"trelvo", "--port-test", "0"});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "bad relay config");
  EXPECT_FALSE(std::filesystem::exists(key_pool_path()));
}

// Nothing writes settings.json any more: without it, the relays the window saved are taken.
TEST_F(PortTestRun, WithoutSettingsJsonTakesTheRelaysTheWindowSaved) {
  Settings saved = default_settings();
  saved.relays.push_back(RelayProfile{"two", "eu-west", "[Interface]\nPrivateKey = nope\n"});
  ASSERT_TRUE(store_save_settings(home_dir() / "user-settings.json", saved));
  // The unusable key is deliberate: "bad relay config" shows that the saved relay was found,
  // without any connection being made.
  EXPECT_EQ(run_port_test({"trelvo", "--port-test", "0"}).text, "bad relay config");
  // A settings.json that is there is read as it is, even when it names no relay.
  write_text(home_dir() / "settings.json", "{\"relays\": []}");
  EXPECT_EQ(run_port_test({"trelvo", "--port-test", "0"}).text, "no relay saved");
}

// A pool that does not parse holds the operator's keys: it is reported, never replaced.
TEST_F(PortTestRun, DamagedPoolIsRefusedAndKept) {
  const auto keys = generate_wg_keypair();
  settings("[Interface]\nPrivateKey = " + keys.first + "\nAddress = 10.66.0.2/24\n\n[Peer]\nPublicKey = " +
           generate_wg_keypair().second + "\nEndpoint = 127.0.0.1:9\n");
  const std::string damaged = "{\"slots\": [{\"index\": 0, \"private\": \"" + keys.first + "\"";
  write_text(key_pool_path(), damaged);
  auto report = run_port_test({"trelvo", "--port-test", "0"});
  EXPECT_FALSE(report.ok);
  EXPECT_NE(report.text.find("admin-pool.json is damaged"), std::string::npos) << report.text;
  // The report may name the damaged file but must not repeat a private key from it.
  EXPECT_EQ(report.text.find(keys.first), std::string::npos);
  EXPECT_EQ(read_text(key_pool_path()), damaged);
}

// Slots 1 to 4 are the test keys: a free one is reserved, a taken or revoked one keeps its
// values and is used all the same, one whose key is unusable gives no row. The relay here is
// a closed loopback port, so every way ends without a handshake.
TEST_F(PortTestRun, ReservesFreeTestSlotsAndUsesTakenOnesAllTheSame) {
  settings("[Interface]\nPrivateKey = " + generate_wg_keypair().first + "\nAddress = 10.66.0.2/24\n\n[Peer]\nPublicKey = " +
           generate_wg_keypair().second + "\nEndpoint = 127.0.0.1:9\n");
  Pool pool = new_key_pool({});
  pool.slots[2].user = "Sam";
  pool.slots[3].revoked = true;
  pool.slots[4].private_key = "not a key";
  ASSERT_TRUE(save_key_pool(pool).ok());

  auto report = run_port_test({"trelvo", "--port-test", "0"});
  EXPECT_FALSE(report.ok) << report.text;
  const std::string error = "no WireGuard handshake on this port (closed in the firewall, or not redirected on the relay)";
  EXPECT_NE(report.text.find("\n51820 plain   " + error), std::string::npos) << report.text;
  EXPECT_NE(report.text.find("\nx3 multi      " + error), std::string::npos) << report.text;
  EXPECT_NE(report.text.find("\n443 single    " + error), std::string::npos) << report.text;
  // The unusable key in slot 4 removes this row altogether instead of showing an error in it. The
  // slot is still reserved, as it was neither taken nor revoked.
  EXPECT_EQ(report.text.find("51005 single"), std::string::npos) << report.text;
  EXPECT_TRUE(report.text.starts_with("Trelvo port test ("));

  auto after = load_key_pool();
  ASSERT_TRUE(after.ok() && after->has_value());
  const auto& slots = (**after).slots;
  EXPECT_EQ(slots[1].user, "Port test (reserved)");
  EXPECT_EQ(slots[2].user, "Sam");
  EXPECT_EQ(slots[3].user, "");
  EXPECT_TRUE(slots[3].revoked);
  EXPECT_EQ(slots[4].user, "Port test (reserved)");
  EXPECT_EQ(slots[5].user, "");
  EXPECT_EQ(slots[0].user, "Admin (you)");
}

}  // namespace
}  // namespace trelvo

namespace trelvo {
namespace {

// With no thread to be had (a user at its process limit), every way reports that it could
// not start instead of the program aborting, and the report is still written.
TEST_F(PortTestRun, NoThreadToBeHadIsReportedNotACrash) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the test as another user under a process limit";
  settings("[Interface]\nPrivateKey = " + generate_wg_keypair().first + "\nAddress = 10.66.0.2/24\n\n[Peer]\nPublicKey = " +
           generate_wg_keypair().second + "\nEndpoint = 127.0.0.1:9\n");
  constexpr uid_t kUser = 64301;  // no other process runs as this uid, so the limit is exact
  // The child gives up root before the run, so it must own the settings it reads and the folder
  // where it saves the pool. The iterator does not yield the home folder itself, which is why that
  // is changed separately.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_dir())) (void)::chown(e.path().c_str(), kUser, kUser);
  (void)::chown(home_dir().c_str(), kUser, kUser);
  (void)::chmod(home_dir().parent_path().c_str(), 0711);  // the temporary root above it is 0700
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit one{1, 1};
    // The group goes first, since changing it needs the rights that the user change gives up. Root
    // is not held to the process limit, so the limit only bites under the new uid, where the child
    // itself already uses up the one allowed.
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &one) != 0)
      ::_exit(100);
    const auto report = run_port_test({"trelvo", "--port-test", "0"});
    const bool each_said = report.text.find("\n51820 plain   could not start a thread") != std::string::npos &&
                           report.text.find("\n443 single    could not start a thread") != std::string::npos;
    // A failed expectation in the child would not reach the parent, so the outcome travels as an
    // exit code: 100 for a failed setup, 101 for a wrong report, which is printed first.
    if (!each_said) std::fprintf(stderr, "%s\n", report.text.c_str());
    ::_exit(!report.ok && each_said ? 0 : 101);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  (void)::chown(home_dir().c_str(), 0, 0);
  (void)::chmod(home_dir().parent_path().c_str(), 0700);
  // An uncaught exception from starting a thread would abort the child, and that shows here as an
  // end by signal.
  ASSERT_TRUE(WIFEXITED(status)) << "the port test ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace trelvo
