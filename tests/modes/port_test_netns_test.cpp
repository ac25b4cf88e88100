// The port test against relay 1 of topology T (wireguard-go behind the multipath forwarder
// on 443, 4500 and 51005): first without the pool's test peers on the relay, then with
// them and a third of the datagrams arriving on port 51005 dropped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>

#include "access/key_pool.h"
#include "access/test_env.h"
#include "core/home.h"
#include "modes/modes.h"
#include "netns/topo.h"
#include "netns/process.h"

namespace trelvo {
namespace {

using testing::write_text;

// Runs the port test twice against one relay and checks that the report follows the change on the
// relay between the runs. The first run finds no pool file, so it makes and saves one; the test
// reads that file back and registers the public keys of slots 1 to 4 on the relay. It then adds
// the drop rule and runs again with the same arguments. The saved pool links the two runs, so the
// order of the steps matters. The checks pick their figures out of the report text by row label.
testing::TempHome* g_home = static_cast<testing::TempHome*>(
    ::testing::AddGlobalTestEnvironment(new testing::TempHome));

const char* kNoHandshake = "no WireGuard handshake on this port (closed in the firewall, or not redirected on the relay)";

// The space after the label ties the match to a table row; the comparison lines further down begin
// with two spaces and are passed over. A label without a row gives an empty string.
std::string row_of(const std::string& report, const std::string& label) {
  for (const auto& line : test::lines_of(report))
    if (line.starts_with(label + " ")) return line;
  return "";
}

double loss_of(const std::string& row) {
  auto pct = row.find('%');
  if (pct == std::string::npos) return -1;
  auto start = row.rfind(' ', pct);
  return std::stod(row.substr(start + 1, pct - start - 1));
}

timespec modified(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

TEST(PortTestNetns, ReservesPoolSlotsAndShowsTheLossOfOneWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  const std::string conf = "[Interface]\nPrivateKey = " + topo.client_private +
                           "\nAddress = 10.66.0.2/24\n\n[Peer]\nPublicKey = " + topo.relays[0].public_key +
                           "\nEndpoint = relay1.test:51820\n";
  write_text(home_dir() / "settings.json",
             "{\"relays\": [{\"label\": \"relay one\", \"region\": \"eu-west\", \"conf\": " + Json(conf).dump() + "}]}");
  const std::vector<std::string> args = {"trelvo", "--port-test", "0"};
  const std::vector<std::string> labels = {"51820 plain", "x3 multi", "443 single", "51005 single"};

  // No pool yet: one is made from the settings' relay, reserved and saved; the relay does
  // not know its keys, so every way ends without a handshake.
  const auto unknown = run_port_test(args);
  std::cerr << unknown.text << "\n";
  EXPECT_FALSE(unknown.ok);
  auto lines = test::lines_of(unknown.text);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_TRUE(lines[0].starts_with("Trelvo port test (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("Z), 0 min, 10 probes/s per port, all ports at the same time")) << lines[0];
  EXPECT_EQ(lines[1], "relay relay one (10.77.1.2), test keys: pool slots 1..4");
  for (const auto& label : labels) EXPECT_EQ(row_of(unknown.text, label), fmt::format("{:<13} {}", label, kNoHandshake));
  EXPECT_EQ(unknown.text.find("best:"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(key_pool_path().c_str(), &st), 0);
  // The file holds private keys, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = load_key_pool();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  const Pool pool = **loaded;
  ASSERT_EQ(pool.slots.size(), 250u);
  EXPECT_EQ(pool.slots[0].private_key, topo.client_private) << "the operator's key from the profile at 10.66.0.2";
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(pool.slots[i].user, "Port test (reserved)");
  EXPECT_EQ(pool.slots[5].user, "");
  const auto saved_at = modified(key_pool_path());

  // Slot i gets 10.66.0.(i+2): slots 1 to 4 take .3 to .6, after the operator's slot 0 at .2. The
  // second run completes its handshakes only if it loads these same keys from the saved pool.
  for (int i = 1; i <= 4; ++i)
    ASSERT_EQ(ns_run(topo.pc, fmt::format("{}/relay-peer.sh 1 add {} 10.66.0.{}/32", topo.netns_dir,
                                          pool.slots[i].public_key, i + 2)),
              0);
  // Every third datagram arriving on 51005, as drop-udp.sh would drop it, except handshake
  // initiations (WireGuard type 1 behind the 12-byte multipath header): the handshake of
  // a short test must not hang on where the counter stands.
  ASSERT_EQ(ns_run(topo.relays[0].ns, "nft -f - <<'EOF'\n"
                                      "table inet trelvo_porttest {\n"
                                      "  chain prerouting {\n"
                                      "    type filter hook prerouting priority -300; policy accept;\n"
                                      "    iifname != \"lo\" udp dport 51005 @th,160,8 != 1 numgen inc mod 3 0 drop\n"
                                      "  }\n"
                                      "}\n"
                                      "EOF"),
            0);

  const auto measured = run_port_test(args);
  std::cerr << measured.text << "\n";
  EXPECT_TRUE(measured.ok);
  for (const auto& label : labels) {
    const auto row = row_of(measured.text, label);
    EXPECT_EQ(row.find("no WireGuard"), std::string::npos) << row;
    EXPECT_NE(row.find("ms "), std::string::npos) << row;
  }
  // One in three matching datagrams is dropped, so about 33% loss is expected and 10.0 leaves room
  // for a short run. The rule finds the message type at bit 160: 8 bytes of UDP header plus the 12
  // of the multipath header.
  EXPECT_GT(loss_of(row_of(measured.text, "51005 single")), 10.0) << measured.text;
  for (const char* clean : {"51820 plain", "443 single"}) EXPECT_LT(loss_of(row_of(measured.text, clean)), 5.0);
  EXPECT_NE(measured.text.find("\nsame moment, two connections: how often BOTH lost the same probe\n"),
            std::string::npos);
  EXPECT_NE(measured.text.find("\n  51820 plain + 51005 single: one copy lost "), std::string::npos);
  EXPECT_NE(measured.text.find("\n  loss runs on 51820 plain (length: count): {"), std::string::npos);
  const auto best = measured.text.find("\n\nbest: ");
  ASSERT_NE(best, std::string::npos);
  EXPECT_EQ(measured.text.find("51005 single", best), std::string::npos) << "the lossy way is not the best";

  // Seconds and nanoseconds are both compared, because a rewrite could fall within the same
  // second.
  const auto after = modified(key_pool_path());
  EXPECT_TRUE(after.tv_sec == saved_at.tv_sec && after.tv_nsec == saved_at.tv_nsec)
      << "an unchanged pool is not written again";
  ns_run(topo.relays[0].ns, "nft delete table inet trelvo_porttest");
}

}  // namespace
}  // namespace trelvo
