// The path check's DNS probe against a local answerer, its verdict, and the runs that end
// before any tunnel.
#include "modes/path_check/path_check.h"

#include <gtest/gtest.h>

#include <thread>

#include "access/test_env.h"
#include "core/home.h"
#include "core/settings.h"
#include "modes/modes.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using testing::write_text;

testing::TempHome* g_home = static_cast<testing::TempHome*>(
    ::testing::AddGlobalTestEnvironment(new testing::TempHome));

TEST(PathCheck, QueryIsAStandardRecursiveQueryForOneARecord) {
  // The id is written high byte first, so 0xABCD becomes AB, CD. In the name each label follows
  // its own length, 7 for "example" and 3 for "com", and a zero ends it.
  const std::vector<std::uint8_t> expected = {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                              7,    'e',  'x',  'a',  'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
                                              0,    1,    0,    1};
  EXPECT_EQ(dns_query(0xABCD), expected);
}

// A loopback answerer: for each query, first a 1-byte datagram and one with another id,
// then (when `answer`) the real answer.
struct Answerer {
  // Port 0 lets the kernel pick a free one, which address() then reports. The socket is bound
  // before the thread starts, so a query sent right after construction waits in its buffer and is
  // not lost.
  UdpSocket socket = *UdpSocket::bind(SocketAddress::from_v4(Ipv4::of(127, 0, 0, 1), 0));
  std::thread thread;
  explicit Answerer(bool answer) {
    (void)socket.set_recv_timeout(3s);
    // The thread handles one query and ends. It holds `this`, so the object must stay where it is
    // until the destructor has joined.
    thread = std::thread([this, answer] {
      std::array<std::uint8_t, 512> buf{};
      SocketAddress from;
      // The 3 s limit also bounds the destructor: without it, a test that sends no query would
      // hang in the join.
      auto n = socket.recv_from(buf, from, 3s);
      if (!n || *n < 2) return;
      // One byte is too short to hold the two-byte id.
      const std::uint8_t one[] = {buf[0]};
      (void)socket.send_to(one, from);
      // Flipping the lowest bit of the first byte gives an id that can't match: 0xFFFF comes back
      // as 0xFEFF, and 7 as 0x0107.
      const std::uint8_t other[] = {static_cast<std::uint8_t>(buf[0] ^ 1), buf[1], 0x81, 0x80};
      (void)socket.send_to(other, from);
      // The query itself is sent back as the answer, which is enough because the probe recognises
      // it by its id.
      if (answer) (void)socket.send_to(std::span(buf.data(), *n), from);
    });
  }
  ~Answerer() { thread.join(); }
  SocketAddress address() const { return *socket.local_address(); }
};

TEST(PathCheck, ProbeSkipsForeignDatagramsAndGivesUpAfterOneAndAHalfSeconds) {
  {
    Answerer server(true);
    auto client = *UdpSocket::open();
    ASSERT_TRUE(client.set_recv_timeout(200ms).ok());
    // This socket is not connected, so the probe is given the destination; the connected one below
    // passes none and uses its peer.
    auto rtt = dns_probe(client, server.address(), 0xFFFF);
    ASSERT_TRUE(rtt);
    EXPECT_GE(*rtt, 0.0);
    EXPECT_LT(*rtt, 1500.0);
  }
  {
    Answerer server(false);
    auto client = *UdpSocket::open();
    ASSERT_TRUE(client.connect(server.address()).ok());
    ASSERT_TRUE(client.set_recv_timeout(200ms).ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dns_probe(client, std::nullopt, 7));
    // Each receive gives up after 200 ms, so lasting 1500 ms shows that neither a single timeout
    // nor the two foreign datagrams end the probe early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  }
  EXPECT_EQ(dns_probe_text(12.4), "answer in 12 ms");
  EXPECT_EQ(dns_probe_text(std::nullopt), "NO ANSWER");
}

// A relay that was checked and stayed silent outranks the socket list: "relay silent" has a failed
// socket too, but its text doesn't name it. Failed sockets come next, even when the relay couldn't
// be checked, and NOT CHECKED is left for runs where nothing failed but something didn't run. The
// result is ok just when both parts ran and got their answers.
TEST(PathCheck, VerdictBlamesTheRelayOnlyWhenItsEchoesWentUnanswered) {
  struct Case {
    const char* name;
    // Filled by position: the sockets without an answer, why the socket probes didn't run, whether
    // the echoes were sent, whether they were answered, why they weren't sent, and last, where
    // given, the address translation's error.
    PathCheckFindings f;
    bool ok;
    const char* text;
  } cases[] = {
      {"all answered", {{}, {}, true, true, {}}, true,
       "the relay forwards traffic; sockets move into the tunnel and keep working"},
      {"relay silent", {{"connected"}, {}, true, false, {}}, false,
       "BROKEN: the relay does not forward traffic to the internet"},
      {"sockets left behind", {{"connected", "bound to LAN address"}, {}, true, true, {}}, false,
       "BROKEN: the relay forwards traffic, but these sockets got no answer after the route: connected, bound to LAN "
       "address"},
      {"no ICMP", {{}, {}, false, false, "no ICMP socket (IcmpCreateFile: refused)"}, false,
       "NOT CHECKED: the relay was not checked: no ICMP socket (IcmpCreateFile: refused)"},
      {"no sockets, no route",
       {{}, "the UDP sockets could not be opened (x)", false, false, "the host route for the echoes could not be added (y)"},
       false,
       "NOT CHECKED: the socket probes did not run: the UDP sockets could not be opened (x); the relay was not "
       "checked: the host route for the echoes could not be added (y)"},
      {"no address translation",
       {{"connected", "bound to LAN address"}, {}, true, true, {}, "Could not process rule: Not supported"},
       false,
       "BROKEN: the relay forwards traffic, but these sockets got no answer after the route: connected, bound to LAN "
       "address (without address translation, sockets opened before the route keep their own address: Could not "
       "process rule: Not supported)"},
      {"unanswered and no ICMP", {{"new unconnected socket"}, {}, false, false, "no ICMP socket (z)"}, false,
       "BROKEN: these sockets got no answer through the tunnel: new unconnected socket; the relay itself was not "
       "checked: no ICMP socket (z)"},
  };
  for (const auto& c : cases) {
    auto [ok, text] = path_check_verdict(c.f);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(PathCheck, ReadsTheRelayFromTheDataFolderOnly) {
  const auto data = g_home->root() / "data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  const auto settings = data / "TrelvoHQ" / "settings.json";
  const std::string relay =
      "{\"relays\": [{\"label\": \"one\", \"region\": \"eu-west\", \"conf\": \"[Interface]\\nPrivateKey = x\\n\"}]}";
  // The home folder's copy is not the one read.
  write_text(home_dir() / "settings.json", relay);
  // Five ways to name no usable relay: no file at all (the empty string), an empty list, a byte
  // order mark before otherwise good JSON, an entry without region and conf, and an array at the
  // top level. They must end in the same line.
  for (const std::string& text : {std::string(), std::string("{\"relays\": []}"), "\xEF\xBB\xBF" + relay,
                                 std::string("{\"relays\": [{\"label\": \"one\"}]}"), std::string("[1]")}) {
    // Removed first, so that the empty case really runs without a file.
    std::filesystem::remove(settings);
    if (!text.empty()) write_text(settings, text);
    auto report = run_path_check();
    EXPECT_FALSE(report.ok);
    EXPECT_TRUE(report.text.starts_with("Trelvo path check (")) << report.text;
    EXPECT_TRUE(report.text.ends_with("Z)\n[FAIL] no relay saved in settings.json")) << report.text;
  }
  // Run as root, the check follows no link the user could have planted.
  const auto elsewhere = g_home->root() / "elsewhere.json";
  // The link's target holds the relay that is accepted as a plain file at the end of this test, so
  // the link is what makes the difference.
  write_text(elsewhere, relay);
  std::filesystem::remove(settings);
  std::filesystem::create_symlink(elsewhere, settings);
  EXPECT_TRUE(run_path_check().text.ends_with("[FAIL] no relay saved in settings.json"));
  std::filesystem::remove(settings);

  // Without settings.json, the relays the window saves in user-settings.json beside it.
  const auto user_settings = data / "TrelvoHQ" / "user-settings.json";
  Settings saved = default_settings();
  // The conf is incomplete on purpose: the "relay config" failure can appear once a relay has been
  // found, so it shows which file was read without needing a tunnel.
  saved.relays.push_back(RelayProfile{"two", "eu-west", "[Interface]\nPrivateKey = y\n"});
  ASSERT_TRUE(store_save_settings(user_settings, saved));
  auto from_window = run_path_check();
  EXPECT_NE(from_window.text.find("\n[FAIL] relay config: "), std::string::npos) << from_window.text;
  // A settings.json that is there is read as it is, even when it names no relay.
  write_text(settings, "{\"relays\": []}");
  // user-settings.json still names a relay here, so finding none shows that the two files are not
  // merged.
  EXPECT_TRUE(run_path_check().text.ends_with("[FAIL] no relay saved in settings.json"));
  std::filesystem::remove(user_settings);

  // With the window's file gone, the relay can come from settings.json alone, and the same text
  // that was ignored in the home folder now reaches the conf parser.
  write_text(settings, relay);
  auto bad = run_path_check();
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("\n[FAIL] relay config: "), std::string::npos) << bad.text;
}

}  // namespace
}  // namespace trelvo
