/*
 * Checks the parsing and writing of tunnel configuration text, the key functions and the resolving
 * of numeric endpoints. Most parser cases start from conf(), which builds a valid text around
 * fixed keys, and change one part, so a failure points at that part. Written text is checked by
 * parsing it back, and derived public keys by asking the wg tool through run() where it is
 * installed.
 */
#include "core/wg_conf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace trelvo {
namespace {

// The bytes count up from first and wrap after 255: key_of(1) is 1 to 32, key_of(200) is 200 to
// 231, and key_of(0xf0) runs to 0xff and on from 0 to 0x0f.
WgKey key_of(std::uint8_t first) {
  WgKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

const std::string kPriv = wg_key_base64(key_of(1));
const std::string kPub = wg_key_base64(key_of(100));
const std::string kPsk = wg_key_base64(key_of(200));

// The extra lines come after the built-in ones of their section, so a PrivateKey or PublicKey
// given there is a second one. An empty address leaves the Address line out.
std::string conf(const std::string& interface_extra, const std::string& peer_extra,
                 const std::string& address = "Address = 10.66.0.7/16\n") {
  return "[Interface]\nPrivateKey = " + kPriv + "\n" + address + interface_extra + "\n[Peer]\nPublicKey = " + kPub +
         "\nEndpoint = relay.example:51820\n" + peer_extra;
}

std::string ip(const Ipv4Bytes& a) { return SocketAddrV4{a, 0}.text().substr(0, SocketAddrV4{a, 0}.text().size() - 2); }

TEST(WgConf, ParsesTheFieldsWithTheirDefaults) {
  auto c = parse_wg_conf(conf("", ""));
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->private_key, key_of(1));
  EXPECT_EQ(c->public_key, key_of(100));
  EXPECT_FALSE(c->preshared_key);
  EXPECT_EQ(ip(c->address), "10.66.0.7");
  EXPECT_EQ(c->prefix, 16);
  EXPECT_EQ(c->endpoint, "relay.example:51820");
  EXPECT_EQ(c->keepalive, 25);
  EXPECT_EQ(c->mtu, 1420);
}

// The first IPv4 entry of an Address list counts: IPv6 before it is passed over and rubbish after
// it is ignored. A missing prefix or /32 becomes /24, while a written 0 stays 0. For the
// keepalive, however, 0 becomes 25. A repeated MTU takes the last value, and lines of a second
// [Peer] change nothing.
TEST(WgConf, Variations) {
  struct Case {
    std::string text;
    std::string address;  // "a.b.c.d/prefix"
    int mtu = 1420, keepalive = 25;
  } cases[] = {
      {conf("", "", "Address = fd00::2/64, 10.66.0.2/24\n"), "10.66.0.2/24"},
      {conf("", "", "Address = 10.66.0.2\n"), "10.66.0.2/24"},
      {conf("", "", "Address = 10.66.0.2/32\n"), "10.66.0.2/24"},
      {conf("", "", "Address = 10.66.0.2/+0\n"), "10.66.0.2/0"},
      {conf("", "", "Address = 10.1.0.2/8, 10.66.0.2/24\n"), "10.1.0.2/8"},
      {conf("", "", "Address = 10.66.0.2/24, garbage/x\n"), "10.66.0.2/24"},
      {conf("MTU = 576\n", ""), "10.66.0.7/16", 576},
      {conf("MTU = +1500\n", ""), "10.66.0.7/16", 1500},
      {conf("", "PersistentKeepalive = 0\n"), "10.66.0.7/16", 1420, 25},
      {conf("", "PersistentKeepalive = 7\n"), "10.66.0.7/16", 1420, 7},
      {conf("", "PersistentKeepalive = 7\n[Peer]\nPersistentKeepalive = 9\nEndpoint = other:1\n"), "10.66.0.7/16", 1420, 7},
      {conf("mtu=1400\n", "persistentkeepalive=30\n"), "10.66.0.7/16", 1400, 30},
      {conf("MTU = 1300 # small\n", "AllowedIPs = 0.0.0.0/0\nDNS = 1.1.1.1\n"), "10.66.0.7/16", 1300},
      {conf("MTU = 1300\nMTU = 1301\n", ""), "10.66.0.7/16", 1301},
      {conf("", "[Something]\nMTU = 9999\n"), "10.66.0.7/16"},
      {"MTU = 9999\n" + conf("", ""), "10.66.0.7/16"},
      {conf("", "", "Address = 10.66.0.2/24\n") + "[ Interface ]\nMTU = 9999\n", "10.66.0.2/24"},
  };
  for (const auto& c : cases) {
    auto r = parse_wg_conf(c.text);
    // 9999 is outside the permitted MTU range, so if the parser used that line before any section,
    // under [Something] or under "[ Interface ]", parsing would fail here.
    ASSERT_TRUE(r.ok()) << c.text << "\n" << r.error().message;
    EXPECT_EQ(ip(r->address) + "/" + std::to_string(r->prefix), c.address) << c.text;
    EXPECT_EQ(r->mtu, c.mtu) << c.text;
    EXPECT_EQ(r->keepalive, c.keepalive) << c.text;
    EXPECT_EQ(r->endpoint, "relay.example:51820") << c.text;
  }
}

TEST(WgConf, LetterCaseLineEndsCommentsAndSecondPeers) {
  // The second peer is complete, with a key and an endpoint of its own, and must still not replace
  // the first.
  std::string upper = "[INTERFACE]\r\nprivatekey = " + kPriv + " # mine\r\nADDRESS=10.66.0.2/24\r\n[PEER]\r\npublickey=" +
                      kPub + "\r\nENDPOINT = 1.2.3.4:443\r\nPresharedKey = " + kPsk +
                      "\r\n[Peer]\r\nPublicKey = " + wg_key_base64(key_of(50)) + "\r\nEndpoint = 5.6.7.8:1";
  auto c = parse_wg_conf(upper);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->private_key, key_of(1));
  EXPECT_EQ(c->public_key, key_of(100));
  EXPECT_EQ(c->preshared_key, key_of(200));
  EXPECT_EQ(c->endpoint, "1.2.3.4:443");
}

// Keys pasted from a web page or a chat carry Unicode spaces (no-break, ideographic, ...).
TEST(WgConf, UnicodeWhiteSpaceAroundValuesIsTrimmed) {
  const std::string nbsp = "\u00a0", ideographic = "\u3000", thin = "\u2009", line_sep = "\u2028";
  // The spaces also stand before a key name and after a section header, so whole lines have to be
  // trimmed, not just values.
  const std::string text = "[Interface]\nPrivateKey = " + kPriv + nbsp + "\n" + nbsp + "Address = 10.66.0.2/24" + thin +
                           "\n[Peer]" + ideographic + "\nPublicKey =" + nbsp + kPub + line_sep + "\nPresharedKey = " +
                           kPsk + ideographic + "\nEndpoint = relay.example:51820" + nbsp + "\n";
  auto c = parse_wg_conf(text);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->private_key, key_of(1));
  EXPECT_EQ(c->public_key, key_of(100));
  EXPECT_EQ(c->preshared_key, key_of(200));
  EXPECT_EQ(c->endpoint, "relay.example:51820");
  EXPECT_EQ(decode_wg_key(kPriv + nbsp, "PrivateKey").value(), key_of(1));
}

// Just one error is reported, so rows with several gaps fix the order of the checks: Address, then
// Endpoint, then the keys. The empty text lacks everything and names Address. The MTU is checked
// in two steps: 65536 does not fit 16 bits and is called no number, while 1501 is read and then
// found out of range.
TEST(WgConf, ErrorTexts) {
  const std::string no_peer_key = "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/24\n[Peer]\nEndpoint = a:1\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {conf("", "", "Address = 10.66.0.2/33\n"), "bad Address prefix"},
      {conf("", "", "Address = 10.66.0.2/x\n"), "bad Address prefix"},
      {conf("", "", "Address = 10.66.0.2/256\n"), "bad Address prefix"},
      {conf("", "", "Address = 10.66.0.2/\n"), "bad Address prefix"},
      {conf("", "", "Address = 10.66.0.2 / 24\n"), "missing [Interface] Address (IPv4)"},
      {conf("", "", "Address = fd00::2/64\n"), "missing [Interface] Address (IPv4)"},
      {conf("", "", "Address = 010.66.0.2/24\n"), "missing [Interface] Address (IPv4)"},
      {conf("", "", ""), "missing [Interface] Address (IPv4)"},
      {conf("MTU = 575\n", ""), "MTU must be between 576 and 1500"},
      {conf("MTU = 1501\n", ""), "MTU must be between 576 and 1500"},
      {conf("MTU = 65536\n", ""), "MTU must be a number"},
      {conf("MTU = -1\n", ""), "MTU must be a number"},
      {conf("MTU = 1 400\n", ""), "MTU must be a number"},
      {conf("MTU =\n", ""), "MTU must be a number"},
      {conf("", "PersistentKeepalive = off\n"), "PersistentKeepalive must be a number"},
      {conf("", "PersistentKeepalive = 70000\n"), "PersistentKeepalive must be a number"},
      {conf("PrivateKey = abc\n", ""), "PrivateKey is not valid base64"},
      {conf("PrivateKey = " + kPriv.substr(0, 43) + "\n", ""), "PrivateKey is not valid base64"},
      {conf("PrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n", ""), "PrivateKey must be 32 bytes"},
      {conf("", "PublicKey = " + kPub + "==\n"), "PublicKey is not valid base64"},
      {conf("", "PresharedKey = AAAA\n"), "PresharedKey must be 32 bytes"},
      {"[Interface]\nAddress = 10.0.0.2/24\n[Peer]\nPublicKey = " + kPub + "\n", "missing [Peer] Endpoint"},
      {"[Interface]\nAddress = 10.0.0.2/24\n[Peer]\nEndpoint = relay\n", "Endpoint must be host:port"},
      {"[Interface]\nAddress = 10.0.0.2/24\n[Peer]\nEndpoint = relay:1\nPublicKey = " + kPub + "\n",
       "missing [Interface] PrivateKey"},
      {no_peer_key, "missing [Peer] PublicKey"},
      {no_peer_key + "[Peer]\nPublicKey = " + kPub + "\n", "missing [Peer] PublicKey"},
      {"[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/24\n[ Peer ]\nEndpoint = a:1\nPublicKey = " +
           kPub + "\n",
       "missing [Peer] Endpoint"},
      {"", "missing [Interface] Address (IPv4)"},
  };
  for (const auto& c : cases) {
    auto r = parse_wg_conf(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(WgConf, TextWriterReadsBack) {
  WgConfText t;
  t.private_key = kPriv;
  t.address = "10.66.0.9/16";
  t.public_key = kPub;
  t.endpoint = "relay.example:51820";
  // MTU and keepalive are written although t never sets them here, and an unset preshared key
  // gives no line.
  EXPECT_EQ(wg_conf_text(t), "[Interface]\nPrivateKey = " + kPriv +
                                 "\nAddress = 10.66.0.9/16\nMTU = 1420\n\n[Peer]\nPublicKey = " + kPub +
                                 "\nEndpoint = relay.example:51820\nPersistentKeepalive = 25\n");
  auto c = parse_wg_conf(wg_conf_text(t));
  ASSERT_TRUE(c.ok());
  // All three values differ from what a missing line would give. With an MTU of 1420, a writer
  // that dropped the line would go unnoticed, as the parser would fill in 1420 again.
  c->preshared_key = key_of(200);
  c->mtu = 1380;
  c->keepalive = 10;
  EXPECT_EQ(parse_wg_conf(wg_conf_text(wg_conf_text_of(*c))).value(), *c);
}

// The checks are stricter than the parser: an address without a prefix and a key with a space
// before it both parse, yet are refused here. A line break in a value would otherwise start a
// configuration line of its own, such as DNS = 1.1.1.1.
TEST(WgConf, CheckedTextRefusesValuesThatEndTheirLine) {
  WgConfText good;
  good.private_key = kPriv;
  good.address = "10.66.0.9/24";
  good.public_key = kPub;
  good.endpoint = "relay.example:51820";
  EXPECT_EQ(checked_wg_conf_text(good).value(), wg_conf_text(good));
  struct Case {
    std::string WgConfText::*field;
    std::string value, error;
  } cases[] = {
      {&WgConfText::address, "10.66.0.9/24\nDNS = 1.1.1.1", "Address must be an IPv4 address and a prefix of 0 to 32"},
      {&WgConfText::address, "10.66.0.9/33", "Address must be an IPv4 address and a prefix of 0 to 32"},
      {&WgConfText::address, "10.66.0.9", "Address must be an IPv4 address and a prefix of 0 to 32"},
      {&WgConfText::address, "fd00::9/64", "Address must be an IPv4 address and a prefix of 0 to 32"},
      {&WgConfText::endpoint, "relay.example:51820\rAllowedIPs = 0.0.0.0/0", "Endpoint must be host:port"},
      {&WgConfText::endpoint, "relay example:51820", "Endpoint must be host:port"},
      {&WgConfText::endpoint, "relay.example", "Endpoint must be host:port"},
      {&WgConfText::public_key, kPub + "\n", "PublicKey is not valid base64"},
      {&WgConfText::public_key, "c2hvcnQ=", "PublicKey must be 32 bytes"},
      {&WgConfText::private_key, " " + kPriv, "PrivateKey is not valid base64"},
      {&WgConfText::preshared_key, kPub + "\nEndpoint = 192.0.2.1:1", "PresharedKey is not valid base64"},
  };
  for (const auto& c : cases) {
    WgConfText t = good;
    t.*c.field = c.value;
    auto r = checked_wg_conf_text(t);
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error().message, c.error) << c.value;
  }
}

TEST(WgConf, ProbeAddress) {
  struct Case {
    std::string address, probe_ip, expected;
  } cases[] = {
      {"10.66.0.7/16", "", "10.66.0.1"},
      {"10.66.0.1/24", "", "10.66.0.2"},
      {"10.66.0.1/32", "", "10.66.0.2"},  // a written /32 counts as /24
      {"10.66.0.9", "", "10.66.0.1"},
      {"10.66.0.9/0", "", "0.0.0.1"},
      {"10.66.0.7/24", " 1.1.1.1 ", "1.1.1.1"},
      {"10.66.0.7/24", "relay.example", "10.66.0.1"},
      {"10.66.0.7/24", "1.1.1", "10.66.0.1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_wg_conf(conf("", "", "Address = " + c.address + "\n"));
    ASSERT_TRUE(parsed.ok()) << c.address;
    RelayProfile p{"A", "r", "", c.probe_ip, {}};
    EXPECT_EQ(ip(relay_probe_address(p, *parsed)), c.expected) << c.address << " " << c.probe_ip;
  }
}

// popen is opened here for reading only, so the input goes through a temporary file. Line ends at
// the end of the output are stripped to let it compare with bare keys, and a pipe that cannot be
// opened gives an empty string.
std::string run(const std::string& cmd, const std::string& input) {
  std::string file = testing::TempDir() + "wg-input";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fputs(input.c_str(), f);
  std::fclose(f);
  FILE* p = popen((cmd + " < " + file).c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  std::remove(file.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(WgKeys, AgreeWithTheWgTool) {
  if (std::system("wg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "wireguard-tools (wg) is not installed";
  for (int i = 0; i < 4; ++i) {
    std::string priv = run("wg genkey", "");
    ASSERT_EQ(priv.size(), 44u);
    EXPECT_EQ(wg_public_from_private(priv).value_or("none"), run("wg pubkey", priv + "\n"));
    auto [gen_priv, gen_pub] = generate_wg_keypair();
    EXPECT_EQ(run("wg pubkey", gen_priv + "\n"), gen_pub);
  }
  // Unclamped bytes: both sides clamp before multiplying.
  const std::string raw = wg_key_base64(key_of(0xf0));
  // The last byte here is 0x0f. Clamping clears its top bit and sets the one below, giving 0x4f,
  // so the two sides agree only if they treat that byte alike.
  EXPECT_EQ(wg_public_from_private(raw).value_or("none"), run("wg pubkey", raw + "\n"));
}

TEST(WgKeys, FreshPairsDifferAndBadPrivateTextsGiveNone) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto [priv, pub] = generate_wg_keypair();
    EXPECT_EQ(priv.size(), 44u);
    EXPECT_EQ(wg_public_from_private("  " + priv + "\n").value_or("none"), pub);
    EXPECT_TRUE(seen.insert(priv).second);
  }
  const std::string good = wg_key_base64(key_of(1));
  std::string stray = good;
  // 43 characters hold 258 bits and a key has 256, so the last character ends in two zero bits.
  // For this key it is A, all zeros; B sets the lowest bit, and the decoder has to refuse it.
  stray[42] = stray[42] == 'A' ? 'B' : static_cast<char>(stray[42] + 1);  // low bits that a 32-byte key leaves zero
  for (const std::string& bad : {good.substr(0, 43), std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="),
                                 std::string(""), stray, good + "=", "!" + good.substr(1)})
    EXPECT_FALSE(wg_public_from_private(bad)) << bad;
}

TEST(WgEndpoint, NumericEndpointsNeedNoLookup) {
  EXPECT_EQ(resolve_endpoint_v4("203.0.113.7:51820").value().text(), "203.0.113.7:51820");
  EXPECT_EQ(resolve_endpoint_v4("[10.0.0.1]:1").value().text(), "10.0.0.1:1");
  // 70000 is above 65535, the highest port, and is refused with the same text as the empty port
  // below.
  EXPECT_EQ(resolve_endpoint_v4("1.2.3.4:70000").error().message, "cannot resolve 1.2.3.4:70000: invalid port value");
  EXPECT_EQ(resolve_endpoint_v4("1.2.3.4:").error().message, "cannot resolve 1.2.3.4:: invalid port value");
  // The address is valid but IPv6, hence a different error from the one for a bad port.
  EXPECT_EQ(resolve_endpoint_v4("[::1]:5").error().message, "[::1]:5 has no IPv4 address");
  WgConf c;
  c.endpoint = "127.0.0.1:9";
  EXPECT_EQ(resolve_endpoint_v4(c).value(), (SocketAddrV4{{127, 0, 0, 1}, 9}));
}

}  // namespace
}  // namespace trelvo
