// The key pool document and the relay set-up script built from it.
#include "access/key_pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "access/relay_script.h"
#include "access/relay_update.h"
#include "access/test_env.h"
#include "core/home.h"
#include "core/wg_conf.h"
#include "netns/process.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::read_text;
using testing::run;
using testing::write_text;

// Runs during static initialization, before main, so googletest sets the environment up ahead of
// the first test. Googletest owns and deletes the object; this pointer is kept for root() and must
// not be freed here.
testing::TempHome* g_home = static_cast<testing::TempHome*>(
    ::testing::AddGlobalTestEnvironment(new testing::TempHome));

// The address goes in as given, prefix included, so a caller can write the same host as /24 or
// /32. Each call makes a new peer key, so two configurations never compare equal as text even with
// the same arguments.
std::string profile_conf(const std::string& private_key, const std::string& address) {
  return "[Interface]\nPrivateKey = " + private_key + "\nAddress = " + address +
         "\n\n[Peer]\nPublicKey = " + generate_wg_keypair().second + "\nEndpoint = 192.0.2.1:51820\n";
}

// Fills the struct by position, so a change in the order of its fields has to be followed here.
RelayProfile profile(const std::string& label, const std::string& conf) { return {label, "eu-west", conf, "", {}}; }

// The text between "cat > FILE <<'END'" and the line END of the script.
std::string here_document(const std::string& script, const std::string& file, const std::string& end) {
  // The search text includes the quoted marker: with <<'END' the shell expands no $ or backquote
  // in the body, so the text in the script is the text that lands in the file. An unquoted marker
  // would count as not found.
  auto start = script.find("cat > " + file + " <<'" + end + "'\n");
  // Failures come back as text rather than as an assertion, so the caller's EXPECT_EQ prints which
  // file was missing.
  if (start == std::string::npos) return "<no here-document for " + file + ">";
  start = script.find('\n', start) + 1;
  // The first marker followed by a line break ends the body. An empty body gives stop == start and
  // so "", which the test with all slots revoked relies on.
  auto stop = script.find(end + "\n", start);
  return stop == std::string::npos ? "<unterminated>" : script.substr(start, stop - start);
}

// The tests share one home folder on disk and one log for the whole process, so each starts
// without a pool file and with a drained log.
class KeyPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing a file that is not there is no error for fs::remove, so this also works before the
    // first pool is saved.
    fs::remove(key_pool_path());
    CapturedLog::get().take();
  }
  // Takes the messages out of the log: a second call returns just what was logged since the first.
  std::string all_log() {
    std::string all;
    for (const auto& r : CapturedLog::get().take()) all += r.message + "\n";
    return all;
  }
};

TEST_F(KeyPool, NewPoolHas250FreshMatchingSlotsAndTakesTheOperatorsKeyAt10_66_0_2) {
  Pool fresh = new_key_pool({});
  ASSERT_EQ(fresh.slots.size(), 250u);
  std::set<std::string> privates;
  for (std::size_t i = 0; i < fresh.slots.size(); ++i) {
    const Slot& s = fresh.slots[i];
    EXPECT_EQ(s.index, i);
    EXPECT_EQ(s.user, i == 0 ? "Admin (you)" : "");
    EXPECT_FALSE(s.revoked);
    EXPECT_TRUE(s.note.empty() && s.issued.empty());
    // Derives the public key again from the private one, so a slot whose two halves come from
    // different pairs is caught.
    EXPECT_EQ(wg_public_from_private(s.private_key), s.public_key) << "slot " << i;
    privates.insert(s.private_key);
  }
  // The set drops duplicates, so a single repeated key would leave 249.
  EXPECT_EQ(privates.size(), 250u) << "every slot gets its own key";
  EXPECT_TRUE(fresh.network_url.empty() && fresh.user_update_url.empty() && fresh.discord_url.empty());

  const auto other = generate_wg_keypair();
  const auto admin = generate_wg_keypair();
  Pool from_profiles = new_key_pool({profile("bad", "not a configuration"),
                                     profile("client B", profile_conf(other.first, "10.66.0.3/32")),
                                     profile("operator", profile_conf(admin.first, "10.66.0.2/24")),
                                     profile("later", profile_conf(other.first, "10.66.0.2/32"))});
  EXPECT_EQ(from_profiles.slots[0].private_key, admin.first);
  EXPECT_EQ(from_profiles.slots[0].public_key, admin.second);
  EXPECT_EQ(from_profiles.slots[0].user, "Admin (you)");
  EXPECT_NE(from_profiles.slots[1].private_key, other.first);
}

TEST_F(KeyPool, SavedPrivatelyInKeyOrderAndReadBack) {
  Pool pool = new_key_pool({});
  // Values that differ from the defaults, so a field lost in saving or loading shows up in the
  // comparison at the end.
  pool.slots[3].revoked = true;
  pool.slots[4].note = "for Sam";
  pool.network_url = "https://example.invalid/network.json";
  ASSERT_TRUE(save_key_pool(pool).ok());
  EXPECT_EQ(key_pool_path(), home_dir() / "admin-pool.json");

  struct stat st {};
  ASSERT_EQ(::stat(key_pool_path().c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. The file holds private keys, so group and
  // others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_text(key_pool_path());
  const auto slot_keys = text.find("\"index\": 0");
  EXPECT_LT(text.find("\"slots\""), text.find("\"network_url\""));
  EXPECT_LT(text.find("\"network_url\""), text.find("\"discord_url\""));
  // Each search starts where the previous key was found, which turns a run of finds into an order
  // check inside the first slot. Once a key is missing, at becomes npos and the remaining keys
  // fail too.
  std::size_t at = slot_keys;
  for (const char* key : {"\"private\"", "\"public\"", "\"user\"", "\"note\"", "\"issued\"", "\"revoked\""}) {
    auto next = text.find(key, at);
    EXPECT_NE(next, std::string::npos) << key;
    at = next;
  }
  auto loaded = load_key_pool();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  // Two layers: the Result says whether reading worked, the optional inside it whether there was a
  // pool. Hence the double dereference below.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, pool);
  // The log was last drained in SetUp, so this covers both the save and the load.
  EXPECT_EQ(all_log().find(pool.slots[1].private_key), std::string::npos);
}

// A missing file is a success with an empty optional, which lets a caller tell it from a damaged
// one.
TEST_F(KeyPool, MissingIsNoPoolAndDefaultsApply) {
  auto none = load_key_pool();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const auto pair = generate_wg_keypair();
  // A byte-order mark before the JSON and an unknown key are both accepted. Index 65535, the
  // largest 16-bit value, loads as well: whether an index yields a usable address is checked when
  // the relay script is built, not here.
  write_text(key_pool_path(), "\xEF\xBB\xBF{\"slots\": [{\"index\": 65535, \"private\": \"" + pair.first +
                                  "\", \"public\": \"" + pair.second + "\", \"extra\": 1}]}");
  auto loaded = load_key_pool();
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << (loaded.ok() ? "" : loaded.error().message);
  const Slot& s = (**loaded).slots.at(0);
  EXPECT_EQ(s.index, 65535);
  EXPECT_EQ(s.user, "");
  EXPECT_FALSE(s.revoked);
  EXPECT_EQ((**loaded).discord_url, "");
}

// A damaged pool is an error (never "no pool", which would make a caller create a new
// one over the operator's keys), and the error shows where, never what.
TEST_F(KeyPool, DamagedPoolIsAnErrorThatQuotesNothingAndLeavesTheFile) {
  // The same findable key is planted in each broken text, so one search tells whether a message or
  // the log quotes the input.
  const std::string secret = generate_wg_keypair().first;
  // Left without its closing brace so that the cases can cut it off or add more keys.
  const std::string slot = "{\"index\": 0, \"private\": \"" + secret + "\", \"public\": \"x\"";
  // The repeated key case uses the secret itself as the key's name, so even naming the offending
  // key would give it away. Index 70000 does not fit in 16 bits, and must be an error rather than
  // wrap round to 4464.
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"cut off in a key", "{\"slots\": [\n" + slot + ", \"user\": \"" + secret + "\n", "column"},
      {"not JSON", "slots: " + secret, "line 1, column"},
      {"repeated key", "{\"slots\": [" + slot + ", \"" + secret + "\": 1, \"" + secret + "\": 2}]}", "a key is repeated"},
      {"index out of range", "{\"slots\": [{\"index\": 70000, \"private\": \"" + secret + "\", \"public\": \"x\"}]}",
       "index"},
      {"private not text", "{\"slots\": [{\"index\": 1, \"private\": 5, \"public\": \"" + secret + "\"}]}", "private"},
      {"no slots", "{\"network_url\": \"" + secret + "\"}", "slots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(key_pool_path(), c.text);
    auto loaded = load_key_pool();
    ASSERT_FALSE(loaded.ok());
    const std::string& message = loaded.error().message;
    EXPECT_NE(message.find("admin-pool.json"), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    // Drains the log on each pass, so a leak is reported under the case that caused it.
    EXPECT_EQ(all_log().find(secret), std::string::npos);
    // Reading must not repair, replace or empty the file: the operator's keys may still be
    // recoverable from it.
    EXPECT_EQ(read_text(key_pool_path()), c.text);
  }
}

TEST_F(KeyPool, PeerLinesLeaveOutRevokedSlots) {
  Pool pool = new_key_pool({});
  pool.slots[7].revoked = true;
  auto peers = relay_peer_lines(pool.slots);
  ASSERT_TRUE(peers.ok()) << peers.error().message;
  auto lines = test::lines_of(*peers);
  // 250 slots less the revoked one.
  ASSERT_EQ(lines.size(), 249u);
  EXPECT_EQ(lines[0], pool.slots[0].public_key + " 10.66.0.2/32");
  EXPECT_EQ(lines[7], pool.slots[8].public_key + " 10.66.0.10/32");
  EXPECT_EQ(lines.back(), pool.slots[249].public_key + " 10.66.0.251/32");
  EXPECT_EQ(peers->find("10.66.0.9/"), std::string::npos);
  // The last line is ended too; in the script the here-document's end marker has to stand on a
  // line of its own.
  EXPECT_EQ(peers->back(), '\n');

  for (Slot& s : pool.slots) s.revoked = true;
  // No peers is a valid result, not an error, and gives no stray line break.
  EXPECT_EQ(*relay_peer_lines(pool.slots), "");
  EXPECT_EQ(*relay_peer_lines({}), "");
}

// The public keys go into a root shell script on the relay.
TEST_F(KeyPool, OnlyRealPublicKeysAndAddressesInsideTheNetworkReachTheScript) {
  // Most bad keys below are this one with a single thing changed, and keep its 44 characters so
  // that a length check alone would not stop them.
  const std::string good = generate_wg_keypair().second;
  // "$(reboot)" takes the place of the first 9 characters. 42 letters and "==" are also 44
  // characters but decode to 31 bytes, one short of a key. Index 253 gives host 255, the broadcast
  // address of the /24; 254 gives 256, which is no octet at all.
  struct Case {
    const char* name;
    std::string key;
    std::uint16_t index;
  } refused[] = {
      {"empty", "", 5},
      {"43 characters", good.substr(0, 43), 5},
      {"command substitution", "$(reboot)" + good.substr(9), 5},
      {"line break", good.substr(0, 20) + "\n" + good.substr(21), 5},
      {"trailing blank", good.substr(0, 43) + " ", 5},
      {"31 bytes", std::string(42, 'A') + "==", 5},
      {"URL-safe alphabet", std::string(42, '-') + "A=", 5},
      {"index 253, the network's broadcast address", good, 253},
      {"index 254", good, 254},
      {"index 65535", good, 65535},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Pool pool;
    // A sound slot goes first: one bad slot has to refuse the whole script, not just drop out of
    // it.
    pool.slots = {Slot{1, "", generate_wg_keypair().second}, Slot{c.index, "", c.key}};
    auto script = build_relay_update_script(pool);
    ASSERT_FALSE(script.ok());
    EXPECT_NE(script.error().message.find(std::to_string(c.index)), std::string::npos) << script.error().message;
    // An empty string is found at position 0 of any text, so the check for a quoted key would fail
    // for the empty key.
    if (!c.key.empty()) {
      EXPECT_EQ(script.error().message.find(c.key), std::string::npos);
    }
  }
  Pool edge;
  // Index 252 is the last usable one (252 + 2 = 254). The other two slots are revoked, the last
  // field being true, so neither the bad key nor the second copy of the good key counts against
  // the pool.
  edge.slots = {Slot{252, "", good}, Slot{254, "", "$(reboot)", "", "", "", true}, Slot{9, "", good, "", "", "", true}};
  auto peers = relay_peer_lines(edge.slots);
  ASSERT_TRUE(peers.ok()) << "a revoked slot never reaches the relay";
  EXPECT_EQ(*peers, good + " 10.66.0.254/32\n");

  Pool twice;
  // WireGuard knows a peer by its public key, so two lines with one key would describe a single
  // peer.
  twice.slots = {Slot{3, "", good}, Slot{5, "", generate_wg_keypair().second}, Slot{7, "", good}};
  auto script = build_relay_update_script(twice);
  ASSERT_FALSE(script.ok()) << "one user would lose his address";
  // The message names the slots by index (3 and 7), not by their places 0 and 2 in the list.
  EXPECT_EQ(script.error().message, "Slots 3 and 7 hold the same public key; every slot needs a key of its own.");
}

TEST_F(KeyPool, ScriptIsMultipartUserDataCarryingPeersForwarderAndCount) {
  Pool pool = new_key_pool({});
  // Makes the number of users (249) differ from the number of slots (250), so a count taken from
  // the wrong one shows.
  pool.slots[7].revoked = true;
  auto text = build_relay_update_script(pool);
  ASSERT_TRUE(text.ok()) << text.error().message;
  // A carriage return after "#!/bin/bash" would become part of the interpreter's name, and the
  // script would not start.
  EXPECT_EQ(text->find('\r'), std::string::npos);
  auto lines = test::lines_of(*text);
  // The cloud-config part sets scripts-user to "always", so cloud-init runs the shell part at each
  // boot; by default it runs once per instance.
  const std::vector<std::string> head = {"Content-Type: multipart/mixed; boundary=\"//\"",
                                         "MIME-Version: 1.0",
                                         "",
                                         "--//",
                                         "Content-Type: text/cloud-config; charset=\"us-ascii\"",
                                         "",
                                         "#cloud-config",
                                         "cloud_final_modules:",
                                         "- [scripts-user, always]",
                                         "",
                                         "--//",
                                         "Content-Type: text/x-shellscript; charset=\"us-ascii\"",
                                         "",
                                         "#!/bin/bash"};
  // Must stop the test: the next line reads head.size() lines and a later one reads the line after
  // them.
  ASSERT_GT(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
  EXPECT_TRUE(text->ends_with("\necho \"DUSKWARP-PEERS done\"\n--//--\n"));
  EXPECT_NE(lines[head.size()].find("with 249 users"), std::string::npos) << lines[head.size()];
  for (const char* placeholder : {"@PEERS@", "@MP_PY@", "@COUNT@"})
    EXPECT_EQ(text->find(placeholder), std::string::npos) << placeholder;
  EXPECT_EQ(text->find(pool.slots[1].private_key), std::string::npos) << "no private key leaves the pool";

  EXPECT_EQ(here_document(*text, "/etc/wireguard/duskwarp.peers", "DUSKWARP_PEERS_END"),
            *relay_peer_lines(pool.slots));
  EXPECT_EQ(here_document(*text, "/usr/local/sbin/duskwarp-mp.py", "DUSKWARP_MP_PY_END"),
            read_text(fs::path(TRELVO_SOURCE_DIR) / "assets/relay/multipath_forwarder.py"))
      << "the build embeds the forwarder as it is in the tree";

  // What cloud-init sees: python3's own MIME parser finds the two parts, and the
  // shell part, with the interface script it writes, is valid bash.
  const fs::path dir = g_home->root() / "userdata";
  write_text(dir / "userdata.txt", *text);
  // Starts as a failure, so a status that was never set does not pass for success.
  int status = -1;
  // Prints the container's type and boundary, then a line for each part, and writes the decoded
  // shell part to part.sh for the checks below.
  const std::string parts = run("python3 - " + (dir / "userdata.txt").string() + " " + (dir / "part.sh").string() +
                                    " <<'EOF'\n"
                                    "import email, sys\n"
                                    "msg = email.message_from_file(open(sys.argv[1]))\n"
                                    "print(msg.get_content_type(), msg.get_boundary())\n"
                                    "for part in msg.get_payload():\n"
                                    "    print(part.get_content_type(), part.get_content_charset())\n"
                                    "    if part.get_content_type() == 'text/x-shellscript':\n"
                                    "        open(sys.argv[2], 'w').write(part.get_payload())\n"
                                    "EOF",
                                &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(parts, "multipart/mixed //\ntext/cloud-config us-ascii\ntext/x-shellscript us-ascii\n");
  const std::string part = read_text(dir / "part.sh");
  EXPECT_TRUE(part.starts_with("#!/bin/bash\n# Installs the user key pool with 249 users")) << part.substr(0, 80);
  // The line break before the closing boundary belongs to the boundary in MIME.
  EXPECT_TRUE(part.ends_with("\necho \"DUSKWARP-PEERS done\"")) << part.substr(part.size() - 40);
  // bash -n parses without running anything, so no relay set-up happens on the test machine.
  run("bash -n " + (dir / "part.sh").string() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "the set-up script parses";
  // To the outer script this here-document is plain data, so bash -n on part.sh does not look into
  // it; it needs a check of its own.
  write_text(dir / "up.sh", here_document(*text, "/usr/local/sbin/duskwarp-up.sh", "DUSKWARP_UP_END"));
  EXPECT_EQ(run("bash -n " + (dir / "up.sh").string() + " 2>&1", &status), "");
  EXPECT_EQ(status, 0) << "the interface script parses";
  // Needs shellcheck on the machine: with 2>&1 a "not found" message counts as output and fails
  // the test.
  for (const char* script : {"part.sh", "up.sh"})
    EXPECT_EQ(run("shellcheck -s bash " + (dir / script).string() + " 2>&1", &status), "") << script;

  // With all users revoked the script must still be built, carrying an empty peer list; an error
  // would leave no script to bring that state to the relay.
  for (Slot& s : pool.slots) s.revoked = true;
  auto empty = build_relay_update_script(pool);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(here_document(*empty, "/etc/wireguard/duskwarp.peers", "DUSKWARP_PEERS_END"), "");
  EXPECT_NE(empty->find("with 0 users"), std::string::npos);
  EXPECT_TRUE(empty->ends_with("\necho \"DUSKWARP-PEERS done\"\n--//--\n"));
}

TEST_F(KeyPool, RelayUpdateWritesTheWholeScriptWhereAsked) {
  const std::string exe = "/usr/bin/trelvo";
  // SetUp removed the pool, so this is the case of a first run.
  auto none = write_relay_update({exe, "--relay-update"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.message, "No key pool yet: run \"trelvo --port-test\" once to create it.");
  EXPECT_FALSE(fs::exists(home_dir() / "relay-update-userdata.txt"));

  Pool pool = new_key_pool({});
  ASSERT_TRUE(save_key_pool(pool).ok());
  // Later compared with what the command writes, so building must give the same text each time for
  // the same pool.
  const std::string expected = *build_relay_update_script(pool);

  auto at_home = write_relay_update({exe, "--relay-update"});
  EXPECT_EQ(at_home.exit_code, 0);
  EXPECT_FALSE(at_home.message);
  EXPECT_EQ(read_text(home_dir() / "relay-update-userdata.txt"), expected);

  const fs::path chosen = g_home->root() / "chosen.txt";
  write_text(chosen, std::string(300000, 'x'));  // a longer old file is truncated
  // The argument after the first --relay-update is the path; an unrelated flag before it is
  // skipped and the second pair has no effect.
  auto given = write_relay_update({exe, "--quiet", "--relay-update", chosen.string(), "--relay-update", "other"});
  EXPECT_EQ(given.exit_code, 0);
  EXPECT_EQ(read_text(chosen), expected);

  // Folders on the way to the path are not created.
  auto unwritable = write_relay_update({exe, "--relay-update", (g_home->root() / "no/such/folder/x").string()});
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_FALSE(unwritable.message) << "a failed write shows nothing";

  // Saving accepts the bad key; it is caught when the script is built. The target must not exist
  // afterwards, so the script has to be complete before the output file is opened.
  pool.slots[2].public_key = "not a key";
  ASSERT_TRUE(save_key_pool(pool).ok());
  const fs::path refused = g_home->root() / "refused.txt";
  auto bad_slot = write_relay_update({exe, "--relay-update", refused.string()});
  EXPECT_EQ(bad_slot.exit_code, 1);
  ASSERT_TRUE(bad_slot.message);
  EXPECT_NE(bad_slot.message->find("Slot 2"), std::string::npos) << *bad_slot.message;
  EXPECT_FALSE(fs::exists(refused));

  write_text(key_pool_path(), "{\"slots\": [");
  auto damaged = write_relay_update({exe, "--relay-update", refused.string()});
  EXPECT_EQ(damaged.exit_code, 1);
  ASSERT_TRUE(damaged.message);
  EXPECT_NE(damaged.message->find("damaged"), std::string::npos) << *damaged.message;
  EXPECT_EQ(read_text(key_pool_path()), "{\"slots\": [");
  EXPECT_FALSE(fs::exists(refused));
}

// The script goes only into a new file or a regular file of the user's own: a link, a FIFO or
// another account's file in its place is left as it was.
TEST_F(KeyPool, RelayUpdateReplacesOnlyARegularFileOfItsOwn) {
  // A sound pool, so that a failure below can come only from what stands at the output path.
  ASSERT_TRUE(save_key_pool(new_key_pool({})).ok());
  const std::string exe = "/usr/bin/trelvo";
  const fs::path dir = g_home->root() / "planted";
  fs::create_directories(dir);
  const fs::path target = dir / "root-only.txt";
  write_text(target, "kept");
  struct Case {
    const char* name;
    // Puts the obstacle at the output path before the command runs.
    std::function<void(const fs::path&)> plant;
  };
  // The order matters: a case's place gives its file name, and the check after the loop reads
  // "out-3", the fourth one. A plain blocking open of the FIFO for writing would hang, since
  // nobody reads from it.
  const std::vector<Case> cases = {
      {"a link to another file", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"a link to nowhere", [&](const fs::path& p) { fs::create_symlink(dir / "made-through-the-link", p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"another account's file",
       [](const fs::path& p) {
         write_text(p, "theirs");
         ASSERT_EQ(::chown(p.c_str(), ::geteuid() == 0 ? 65534 : 0, 0), 0);
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (std::string(cases[i].name) == "another account's file" && ::geteuid() != 0) continue;  // only root can give it
    const fs::path at = dir / ("out-" + std::to_string(i));
    cases[i].plant(at);
    auto outcome = write_relay_update({exe, "--relay-update", at.string()});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_FALSE(outcome.message);
  }
  EXPECT_EQ(read_text(target), "kept");
  EXPECT_FALSE(fs::exists(dir / "made-through-the-link"));
  // Without root the fourth case is skipped and the file does not exist.
  if (::geteuid() == 0) {
    EXPECT_EQ(read_text(dir / "out-3"), "theirs");
  }
  const fs::path own = dir / "own.txt";
  // The user's own regular file is still replaced, which shows that the refusals are not just a
  // refusal of any existing file.
  write_text(own, std::string(100000, 'x'));
  EXPECT_EQ(write_relay_update({exe, "--relay-update", own.string()}).exit_code, 0);
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(read_text(own).rfind("Content-Type: multipart/mixed", 0), 0u);
}

}  // namespace
}  // namespace trelvo
