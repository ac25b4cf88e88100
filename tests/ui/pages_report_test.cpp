// The support report: every line against a fixed fixture, and no secret in it whatever the
// profiles, the session and the log hold.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/wg_conf.h"
#include "ui/support_report.h"

namespace trelvo {
namespace {

// The three differ, so a failed search tells which one leaked. Each is 44 characters of Base64
// ending in one equals sign, the length that the redaction cases below treat as a key.
constexpr const char* kPrivate = "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=";
constexpr const char* kPeer = "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=";
constexpr const char* kPreshared = "ycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+g=";

// Gives a profile with two secrets and one public key. PresharedKey has no spaces around its
// equals sign while the other lines do, so both spellings have to be read.
std::string conf_text(const std::string& endpoint) {
  return fmt::format("[Interface]\nPrivateKey = {}\nAddress = 10.66.0.2/24\n\n[Peer]\nPublicKey = {}\n"
                     "PresharedKey={}\nEndpoint = {}\n",
                     kPrivate, kPeer, kPreshared, endpoint);
}

// Sets the optional values, so that they print in their Some form. elevated and worker_connected
// keep their defaults, which the full report expects to read as admin: false.
SupportReportInput fixture() {
  SupportReportInput in;
  in.now_text = "2026-12-16 11:40:00Z";
  EngineState& s = in.state;
  s.status = EngineStatus::active();
  s.message = "Route active";
  s.game = "Counter Strike 2";
  s.region = "eu-west";
  s.relay_label = "Frankfurt 1";
  s.relay_endpoint = "198.51.100.7:51820";
  s.backups = {"Amsterdam 2", "Paris 1"};
  s.routes = {"203.0.113.0/25", "198.18.0.0/15"};
  s.live = ProbeStats{.sent = 40, .received = 39, .median_ms = 21.4, .p95_ms = 30.6, .jitter_ms = 1.25,
                      .loss_pct = 2.5};
  s.handshake_age_s = 12;
  s.handshake_rtt_ms = 19;
  // 63.6 and 64.4 both print as 64: cutting off would give 63 for the first, and rounding up would
  // give 65 for the second.
  s.game_tx_pps = 63.6;
  s.game_rx_pps = 64.4;
  s.game_tx_total = 1200;
  s.game_rx_total = 1180;
  s.down_loss_pct = 1.25;
  s.down_packets_30s = 1900;
  s.down_lost_total = 3;
  s.down_packets_total = 5000;
  s.route_install_ms = 42;
  s.failovers = 1;
  s.wintun_version = "Linux TUN, kernel 6.1.0";
  s.mtu = 1380;
  RouteTest t;
  t.label = "Frankfurt 1";
  t.endpoint = "198.51.100.7:51820";
  t.stats = ProbeStats{.sent = 10, .received = 10, .median_ms = 20, .p95_ms = 24, .jitter_ms = 0.5};
  t.handshake_ms = 18;
  s.tests = {t};
  AdapterInfo eth{.name = "eth0", .description = "ether", .up = true};
  AdapterInfo wg{.name = "wg-home", .description = "wireguard", .up = true};
  in.adapters = {eth, wg};
  // Both adapters are handed over and both are up, yet the report names only wg-home: what
  // conflicts is decided while the report is built, not by the caller.
  in.conflict_adapters = {eth, wg};
  in.game_process = std::pair<std::uint32_t, std::string>(4242, "cs2 \"x\".exe");
  in.game_udp_endpoints = 3;
  in.relays = {RelayProfile{.label = "Frankfurt 1", .region = "eu-west", .conf = conf_text("198.51.100.7:51820")},
               RelayProfile{.label = "Broken", .region = "eu-west", .conf = "[Interface]\nPrivateKey = junk\n"}};
  in.log_lines = {"2026-12-16 11:39:58Z INFO engine: Route active", "2026-12-16 11:39:59Z INFO ui: page 2"};
  return in;
}

TEST(SupportReport, EveryLineOfAFullState) {
  SupportReportInput in = fixture();
  // The message comes from the parser itself, so this test fixes the line around it and not the
  // parser's wording.
  std::string broken = "  Broken [eu-west] invalid: " +
                       parse_wg_conf(in.relays[1].conf).error().message;
  const std::string expected =
      "Trelvo 0.1.0 diagnostics (2026-12-16 11:40:00Z)\n"
      "admin: false\n"
      "wintun driver: Linux TUN, kernel 6.1.0\n"
      "adapter MTU: 1380\n"
      "status: Active\n"
      "message: Route active\n"
      "game: Counter Strike 2 / region: eu-west\n"
      "relay: Frankfurt 1 198.51.100.7:51820\n"
      "backups: Amsterdam 2, Paris 1\n"
      "routes: 203.0.113.0/25, 198.18.0.0/15\n"
      "live: 21 ms (p95 31, jitter 1.2, loss 2%)\n"  // 1.25 and 2.5 round half to even
      "handshake age: Some(12)s rtt: Some(19)ms\n"
      "game packets up/down: 1200 / 1180 (now 64/64 pps)\n"
      "route install: Some(42) ms, failovers: 1\n"
      "packet loss relay->pc: recent Some(1.25)% of 1900 packets, session 3 of 5000 lost\n"
      "\n"
      "adapters:\n"
      "  eth0 [ether] up=true\n"
      "  wg-home [wireguard] up=true\n"
      "conflicting adapters: wg-home (wireguard)\n"
      "game process: Some((4242, \"cs2 \\\"x\\\".exe\")), udp sockets: 3\n"
      "relays (keys never included):\n"
      "  Frankfurt 1 [eu-west] 198.51.100.7:51820\n" +
      broken + "\n" +
      "route tests:\n"
      "  Frankfurt 1 198.51.100.7:51820: 20 ms (p95 24, jitter 0.5, loss 0%) \u00b7 handshake 18 ms\n"
      "\n"
      "recent log:\n"
      "2026-12-16 11:39:58Z INFO engine: Route active\n"
      "2026-12-16 11:39:59Z INFO ui: page 2\n";
  EXPECT_EQ(build_support_report(in), expected);
}

// Starts from a default input, so missing values show their own forms: a question mark, None or an
// empty text. A unit follows None directly, which gives Nones and Nonems.
TEST(SupportReport, AbsentValuesAndEmptyLists) {
  SupportReportInput in;
  in.now_text = "T";
  in.elevated = false;
  // Either flag is enough for admin: true; here only the worker is connected.
  in.worker_connected = true;
  in.state.status = EngineStatus::connecting("Testing \"relays\"");
  // Seven probes sent and none received must give the no replies text, not medians of zero.
  in.state.live.sent = 7;
  in.adapters = {AdapterInfo{.name = "lo", .description = "loopback", .up = false}};
  in.conflict_adapters = {AdapterInfo{.name = "tailscale0", .description = "tun", .up = false}};
  const std::string expected =
      "Trelvo 0.1.0 diagnostics (T)\n"
      "admin: true\n"
      "wintun driver: ?\n"
      "adapter MTU: ?\n"
      "status: Connecting(\"Testing \\\"relays\\\"\")\n"
      "message: Ready\n"
      "game:  / region: \n"
      "relay:  \n"
      "backups: \n"
      "routes: \n"
      "live: no replies (7 sent)\n"
      "handshake age: Nones rtt: Nonems\n"
      "game packets up/down: 0 / 0 (now 0/0 pps)\n"
      "route install: None ms, failovers: 0\n"
      "packet loss relay->pc: recent None% of 0 packets, session 0 of 0 lost\n"
      "\n"
      "adapters:\n"
      "  lo [loopback] up=false\n"
      "conflicting adapters: none\n"
      "game process: None, udp sockets: 0\n"
      "relays (keys never included):\n"
      "route tests:\n"
      "\n"
      "recent log:\n";
  EXPECT_EQ(build_support_report(in), expected);

  // A measured loss of zero is a value, not an absence: it prints as Some(0.0), where the unset
  // field above gave None.
  in.state.down_loss_pct = 0.0;
  EXPECT_NE(build_support_report(in).find("recent Some(0.0)% of"), std::string::npos);
}

TEST(SupportReport, KeepsTheNewestSixtyLogLinesInOrder) {
  SupportReportInput in;
  for (int i = 0; i < 75; ++i) in.log_lines.push_back("line " + std::to_string(i));
  std::string report = build_support_report(in);
  // The log is the last section, so all that follows its heading is log lines; 12 is the length of
  // the heading with its newline.
  std::string tail = report.substr(report.find("recent log:\n") + 12);
  std::string expected;
  for (int i = 15; i < 75; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(tail, expected);
}

// The tokens and the password are named in in.secrets and the two profile keys stand in a relay's
// conf, but other_key has only its shape to give it away.
TEST(SupportReport, NoSecretReachesTheReport) {
  SupportReportInput in = fixture();
  const std::string access = "acc-9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  const std::string refresh = "ref-0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  const std::string password = "hunter2-Passw0rd!";
  const std::string other_key = "ZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY=";  // a key the report was never told of
  in.secrets = {access, refresh, password};
  // The Bearer line has xyz right after the known token. Replacing just the known value would
  // leave those letters behind, so the whole word after Bearer has to go.
  in.log_lines = {
      fmt::format("conf PrivateKey = {}", kPrivate),
      fmt::format("preshared {} peer {}", kPreshared, kPeer),
      "token refresh failed for " + refresh + " (access " + access + ")",
      "sign in with " + password,
      "Authorization: Bearer " + access + "xyz",
      "generated key " + other_key + ".",
      "a plain line stays",
  };
  in.state.message = "Route active";
  std::string report = build_support_report(in);
  // The whole report is searched, not just its log part. kPeer is not in the list because a public
  // key is no secret.
  for (const std::string& secret :
       {std::string(kPrivate), std::string(kPreshared), access, refresh, password, other_key})
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  // These keep the test from passing by dropping lines: the words around a secret and the full
  // stop after the key have to stay.
  EXPECT_NE(report.find("a plain line stays\n"), std::string::npos);
  EXPECT_NE(report.find("sign in with [removed]\n"), std::string::npos);
  EXPECT_NE(report.find("Authorization: Bearer [removed]\n"), std::string::npos);
  EXPECT_NE(report.find("generated key [removed].\n"), std::string::npos);
}

TEST(SupportReport, RedactionLeavesOrdinaryTextAlone) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"route 203.0.113.0/25 added", "route 203.0.113.0/25 added"},
      {"PrsygebNlh=VSWBQYWCVocVKukSAA3WLALKFyLHRdoRBUswNX8gGqT=", "PrivateKey=[removed]"},
      // Longer Base64 runs are not keys.
      {"x AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh= y", "x AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh= y"},
      {"Bearer ", "Bearer "},
      {"s3cr3t then s3cr3t", "[removed] then [removed]"},
  };
  // s3cr3t is the only secret named, so the key in the table is found by its 44-character shape,
  // even right after an equals sign. One more character makes a longer run, which stays.
  for (const auto& c : cases) EXPECT_EQ(redact_log_line(c.in, {"s3cr3t"}), c.out) << c.in;
  EXPECT_EQ(conf_secret_values(conf_text("h:1")), (std::vector<std::string>{kPrivate, kPreshared}));
}

}  // namespace
}  // namespace trelvo
