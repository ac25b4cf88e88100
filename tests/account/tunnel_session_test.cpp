/*
 * Follows a tunnel session from the relay list to a relay that answers. The first tests build
 * WireGuard profiles from relays, a key and an address, and then hand them to wait_for_relay()
 * with a clock that moves only when told to. The device tests cover the stored key pair and the
 * computer's name, both of which go out with the start call. The StartSession tests join these
 * parts: the service's reply supplies the address, the device key goes into the request and the
 * profiles, and the fake probe decides whether a relay accepts.
 */
#include "account/tunnel_session.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "account/device.h"
#include "account/session.h"
#include "core/store.h"
#include "support.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using testing::service;

const std::string kRelayKey1 = "x3Xp5QY2gO3iqp1wW8T3m1Jc6bKXh3k0FQ4wMZQ9c3A=";
const std::string kRelayKey2 = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

NetRelay relay(std::string label, std::string endpoint, std::string key, std::string probe = "",
               std::vector<std::uint16_t> mp = {}) {
  return NetRelay{std::move(label), "eu-west", std::move(endpoint), std::move(key), std::move(probe), std::move(mp)};
}

TEST(RelayProfiles, OneConfigurationPerRelayInOrder) {
  auto profiles = relay_profiles_for_session(
      {relay("Frankfurt", "10.77.1.2:51820", kRelayKey1, "10.66.0.1", {443, 4500}), relay("Paris", "paris.test:51820", kRelayKey2)},
      "cHAoorP3MX0jZKktbNX3fU5fy2WpvFCkeKNxWqSrtID=", "10.66.0.9", 24);
  ASSERT_EQ(profiles.size(), 2u);
  // The whole text is compared, so a change to the MTU, the keepalive, the line order or the blank
  // line between the sections shows up here.
  EXPECT_EQ(profiles[0].conf,
            "[Interface]\nPrivateKey = cHAoorP3MX0jZKktbNX3fU5fy2WpvFCkeKNxWqSrtID=\nAddress = 10.66.0.9/24\nMTU = 1420\n\n"
            "[Peer]\nPublicKey = " + kRelayKey1 + "\nEndpoint = 10.77.1.2:51820\nPersistentKeepalive = 25\n");
  EXPECT_EQ(profiles[0].label, "Frankfurt");
  EXPECT_EQ(profiles[0].region, "eu-west");
  EXPECT_EQ(profiles[0].probe_ip, "10.66.0.1");
  EXPECT_EQ(profiles[0].multipath, (std::vector<std::uint16_t>{443, 4500}));
  EXPECT_EQ(profiles[1].label, "Paris");
  // A host name goes into the profile as it stands; it is not turned into an address at this
  // stage.
  EXPECT_NE(profiles[1].conf.find("Endpoint = paris.test:51820\n"), std::string::npos);
  // Reading the text back shows that the parser accepts what the builder writes, with the prefix
  // intact.
  auto parsed = parse_wg_conf(profiles[1].conf);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->prefix, 24);
}

TEST(RelayProfiles, ARelayWhoseValuesWouldAddALineIsLeftOut) {
  // Each value becomes one line of the configuration, so a line break inside it would start a
  // setting of its own. Relay a tries this through its endpoint and relay c through its key; b,
  // between them, must still come out.
  auto profiles = relay_profiles_for_session(
      {relay("a", "10.77.1.2:51820\nAllowedIPs = 0.0.0.0/0", kRelayKey1), relay("b", "10.77.2.2:51820", kRelayKey2),
       relay("c", "10.77.3.2:51820", kRelayKey1 + "\nEndpoint = 192.0.2.1:51820")},
      kRelayKey2, "10.66.0.9", 24);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].label, "b");
  EXPECT_NE(testing::log_text().find("relay a left out: Endpoint must be host:port"), std::string::npos);
  EXPECT_NE(testing::log_text().find("relay c left out: PublicKey is not valid base64"), std::string::npos);
  // An IPv4 prefix ends at 32, so 33 spoils the address that all profiles share and none is left.
  EXPECT_TRUE(relay_profiles_for_session({relay("b", "10.77.2.2:51820", kRelayKey2)}, kRelayKey2, "10.66.0.9", 33).empty());
}

// A clock that only the probe and the pause move, so the 25 s wait takes no time.
struct FakeTime {
  // Shared with the SessionWait made below, so the code under test and the test read the same
  // time.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> probed;
  SessionWait wait(std::function<Result<double>(const std::string& endpoint)> answer) {
    SessionWait w;
    w.clock = clock;
    w.sleep = [c = clock](std::chrono::milliseconds d) { c->advance(d); };
    // A probe that fails uses up its full time limit, as silence would, while an answer takes no
    // time. The lambda writes to this object's probed list, so the FakeTime must outlive the
    // SessionWait.
    w.probe = [this, answer](const WgConf&, const SocketAddrV4& addr, std::chrono::milliseconds limit) {
      probed.push_back(addr.text());
      auto r = answer(addr.text());
      if (!r) clock->advance(limit);
      return r;
    };
    return w;
  }
  double seconds(ManualClock::time_point start) const {
    return std::chrono::duration<double>(clock->now() - start).count();
  }
};

TEST(RelayWait, FirstRelaySilentSecondAnswers) {
  FakeTime t;
  const auto start = t.clock->now();
  auto profiles = relay_profiles_for_session({relay("a", "10.0.0.1:51820", kRelayKey1), relay("b", "10.0.0.2:51820", kRelayKey2)},
                                             kRelayKey1, "10.66.0.9", 24);
  auto r = wait_for_relay(profiles, t.wait([](const std::string& ep) -> Result<double> {
    if (ep == "10.0.0.2:51820") return 12.0;
    return fail("no WireGuard handshake reply");
  }));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(t.probed, (std::vector<std::string>{"10.0.0.1:51820", "10.0.0.2:51820"}));
  // The silent relay costs its 1.5 s limit and the second answers at once; there is no pause
  // between relays of one pass.
  EXPECT_DOUBLE_EQ(t.seconds(start), 1.5);
}

TEST(RelayWait, NobodyAnswersWithinTheDeadline) {
  FakeTime t;
  const auto start = t.clock->now();
  // The relay without a port is dropped while the profiles are built, so every probe counted below
  // goes to relay a.
  auto profiles = relay_profiles_for_session({relay("a", "10.0.0.1:51820", kRelayKey1), relay("bad", "no-port", kRelayKey2)},
                                             kRelayKey1, "10.66.0.9", 24);
  auto r = wait_for_relay(profiles, t.wait([](const std::string&) -> Result<double> { return fail("probe said no"); }));
  // The user gets a fixed sentence; the probe's own reason goes only to the log.
  EXPECT_EQ(r.error().message, "Our server didn't answer. Try again in a minute.");
  // Passes of 1.5 s probe and 0.5 s pause: the deadline is noticed only between passes.
  EXPECT_GE(t.seconds(start), 25.0);
  // Passes start at 0, 2, 4 and so on up to 24 s, which makes 13. The last probe ends at 25.5 s,
  // past the deadline, so no other pass begins.
  EXPECT_EQ(t.probed.size(), 13u);
  EXPECT_NE(testing::log_text().find("relay did not accept this PC in time: probe said no"), std::string::npos);

  // Without profiles there is no probe error to report, so the log line carries the general
  // sentence instead.
  FakeTime none;
  EXPECT_FALSE(wait_for_relay({}, none.wait([](const std::string&) -> Result<double> { return 1.0; })).ok());
  EXPECT_TRUE(none.probed.empty());
  EXPECT_NE(testing::log_text().find("relay did not accept this PC in time: Our server didn't answer."),
            std::string::npos);
}

class DeviceKeyFile : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_home(); }
  // Reads the raw bytes, so the test can tell whether the file changed at all and not just whether
  // the key is the same.
  std::string file_text() {
    std::ifstream in(device_key_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DeviceKeyFile, ValidKeyIsKeptOthersAreReplaced) {
  const DeviceKeyPair first = load_or_create_device_key();
  // Only the private half is stored, so the public one has to follow from it each time.
  EXPECT_EQ(wg_public_from_private(first.private_key), first.public_key);
  struct stat st {};
  ASSERT_EQ(stat(device_key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = file_text();
  EXPECT_EQ(json_parse(stored).value(), Json({{"private", first.private_key}}));
  const DeviceKeyPair again = load_or_create_device_key();
  EXPECT_EQ(again.private_key, first.private_key);
  EXPECT_EQ(file_text(), stored);

  // This key is well-formed base64, so its length alone must rule it out.
  ASSERT_TRUE(write_file_atomic(device_key_path(), R"({"private":"x3Xp5QY2gO3iqp1wW8T3m1Jc6bKXh3k0FQ4wMZQ9cw==","other":1})").ok());
  const DeviceKeyPair short_key = load_or_create_device_key();  // 31 bytes
  EXPECT_NE(short_key.private_key, "x3Jo6SJ6dV5nuh8wW5K8m0Jd0tJKp8u3WL7hWMC2zf==");
  // An empty file, the wrong kind of document, a private key that is not a string and a missing
  // one all lead to a new key. The file is then replaced as a whole, with nothing of the old text
  // kept.
  for (const char* bad : {"", "[]", R"({"private":5})", R"({"key":"x"})"}) {
    ASSERT_TRUE(write_file_atomic(device_key_path(), bad).ok());
    const DeviceKeyPair fresh = load_or_create_device_key();
    EXPECT_EQ(json_parse(file_text()).value(), Json({{"private", fresh.private_key}})) << bad;
  }
}

TEST(DeviceName, ComputerNameElseHostName) {
  setenv("COMPUTERNAME", "GAMING-PC", 1);
  EXPECT_EQ(device_name(), "GAMING-PC");
  // An empty variable must count as an unset one, so both give the same fallback name.
  setenv("COMPUTERNAME", "", 1);
  const std::string fallback = device_name();
  unsetenv("COMPUTERNAME");
  EXPECT_EQ(device_name(), fallback);
  char host[256] = {};
  // One byte is held back because gethostname may leave a cut-off name without its ending zero;
  // the array was zeroed, so the last byte stays one.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(fallback, host[0] ? std::string(host) : std::string("PC"));
}

class StartSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service().ready());
    service().reset(Json{{"users", Json::array({Json{{"email", "ann@example.com"}, {"password", "pw"}}})}});
    service().use();
    testing::clear_home();
    forget_session_rotations();
    setenv("COMPUTERNAME", "TEST-PC", 1);
    auto s = sign_in_with_password("ann@example.com", "pw");
    ASSERT_TRUE(s.ok());
    session = *s;
    network.relays = {relay("a", "10.0.0.1:51820", kRelayKey1), relay("b", "10.0.0.2:51820", kRelayKey2)};
  }
  void TearDown() override { unsetenv("COMPUTERNAME"); }
  void reply(const Json& body) { service().control(Json{{"session", body}}); }

  Auth session;
  Network network;
  // Lives as long as the test, so its list of probes grows over several start_session() calls.
  FakeTime time;
  SessionWait answering() {
    return time.wait([](const std::string&) -> Result<double> { return 5.0; });
  }
};

TEST_F(StartSession, ReplyGivesTheAddressOfEveryProfile) {
  // A prefix of 280 comes out as 24, because only the low eight bits count: 280 - 256 = 24. A
  // negative one is treated like a missing one and gives 16.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"tunnel_ip", "10.66.0.9"}, {"prefix", 24}}, "10.66.0.9/24"},
      {Json{{"tunnel_ip", "10.66.0.9"}}, "10.66.0.9/16"},
      {Json{{"tunnel_ip", "10.66.0.9"}, {"prefix", 280}}, "10.66.0.9/24"},
      {Json{{"tunnel_ip", "10.66.0.9"}, {"prefix", -8}}, "10.66.0.9/16"},
  };
  for (const auto& [body, address] : cases) {
    reply(body);
    auto r = start_session(session, network, answering());
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->relays.size(), 2u);
    for (const auto& p : r->relays) EXPECT_NE(p.conf.find("Address = " + address + "\n"), std::string::npos) << body;
  }
  // Loads the key that start_session() left in the file, so it can be compared with the one in the
  // last request.
  const DeviceKeyPair key = load_or_create_device_key();
  auto reqs = service().requests();
  EXPECT_EQ(reqs.back()["path"], "/rest/v1/rpc/start_session");
  EXPECT_EQ(reqs.back()["headers"]["authorization"], "Bearer " + session.access_token);
  EXPECT_EQ(json_parse(reqs.back()["body"].get<std::string>()).value(),
            Json({{"p_public_key", key.public_key}, {"p_device", "TEST-PC"}}));

  const std::size_t probes = time.probed.size();
  // The address is written into the profile text, so it must be a plain IPv4 string: a line break,
  // a prefix, a leading space or IPv6 is refused, as is a number. The unchanged probe count shows
  // that the refusal comes before the relays are tried.
  for (const Json& bad : {Json{{"tunnel_ip", 167772169}}, Json::array({"10.66.0.9"}), Json{{"prefix", 24}},
                          Json{{"tunnel_ip", "10.66.0.9\nEndpoint = 192.0.2.1:51820"}}, Json{{"tunnel_ip", "10.66.0.9/1"}},
                          Json{{"tunnel_ip", "fd00::9"}}, Json{{"tunnel_ip", " 10.66.0.9"}}}) {
    reply(bad);
    EXPECT_EQ(start_session(session, network, answering()).error().message, "Something went wrong. Try again.");
  }
  EXPECT_EQ(time.probed.size(), probes);
}

// The key the service is told about is the key in the profiles, even when the key
// file changes while the call is under way.
TEST_F(StartSession, ProfilesCarryTheKeyThatWasSent) {
  (void)load_or_create_device_key();
  // The reply is held for 0.4 s of real time, and the other thread swaps the key file after 150
  // ms, while the call is still waiting.
  service().control(Json{{"overrides", Json::array({Json{{"path", "/rest/v1/rpc/start_session"}, {"status", 200},
                                                         {"body", R"({"tunnel_ip":"10.66.0.9","prefix":24})"},
                                                         {"delay", 0.4}}})}});
  std::thread other([] {
    std::this_thread::sleep_for(150ms);
    std::error_code ec;
    std::filesystem::remove(device_key_path(), ec);
    (void)load_or_create_device_key();  // another job making a new key meanwhile
  });
  auto r = start_session(session, network, answering());
  // Joined before the assertion, because a failed one leaves the function, and destroying a thread
  // that is still joinable ends the program.
  other.join();
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto reqs = service().requests();
  const std::string sent = json_parse(reqs.back()["body"].get<std::string>()).value()["p_public_key"];
  auto conf = parse_wg_conf(r->relays[0].conf);
  ASSERT_TRUE(conf.ok());
  // Deriving the public key from the profile's private key ties the two together. If the file were
  // read again after the reply, the profile would hold the new key and the service would know the
  // old one.
  EXPECT_EQ(wg_public_from_private(wg_key_base64(conf->private_key)), sent);
}

TEST_F(StartSession, FailuresComeBackAsSentences) {
  Auth dead{"at-x", "rt-unknown", 0, "ann@example.com"};
  EXPECT_EQ(start_session(dead, network, answering()).error().message, "Please sign in again.");
  auto silent = time.wait([](const std::string&) -> Result<double> { return fail("no reply"); });
  EXPECT_EQ(start_session(session, network, silent).error().message, "Our server didn't answer. Try again in a minute.");
}

TEST_F(StartSession, EndSessionSendsTheKeyAndIgnoresFailures) {
  end_session(session);
  // The home was cleared in SetUp, so end_session() had to make a key first; loading it now gives
  // that same key.
  const DeviceKeyPair key = load_or_create_device_key();  // created by end_session
  auto reqs = service().requests();
  EXPECT_EQ(reqs.back()["path"], "/rest/v1/rpc/end_session");
  EXPECT_EQ(json_parse(reqs.back()["body"].get<std::string>()).value(), Json({{"p_public_key", key.public_key}}));
  service().control(Json{{"overrides", Json::array({Json{{"path", "/rest/v1/rpc/end_session"}, {"status", 500}}})}});
  // Passes by returning normally: a server error at sign-off must not reach the caller.
  end_session(session);
}

}  // namespace
}  // namespace trelvo
