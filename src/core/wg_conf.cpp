/*
 * Reads WireGuard client configurations, writes them back as text, makes keys and finds the IPv4
 * addresses of relays. parse_wg_conf hands each line to read_line, which collects values in a
 * ParseState according to the current section; finish then demands the required values and fills
 * in defaults. In the other direction, checked_wg_conf_text tests the text fields with the same
 * key and number parsers before wg_conf_text lays them out. Binary copies of secret keys are wiped
 * once used, so a new early return has to keep that up.
 */
#include "core/wg_conf.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace trelvo {

namespace {

void init_sodium() {
  // sodium_init gives 1 when the library is already initialised, so only a negative result is a
  // failure.
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no random source: nothing here can work
  });
}

// Unicode white space, not only ASCII: a key pasted from a web page or a chat often
// ends in a no-break space.
std::string_view trim(std::string_view s) { return trim_unicode(s); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Decimal digits with an optional leading "+", nothing else, at most `max`.
std::optional<unsigned> parse_unsigned(std::string_view s, unsigned max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit stops long input before it can overflow: with a maximum of 255,
    // "300" fails at its third digit.
    if (v > max) return std::nullopt;
  }
  return static_cast<unsigned>(v);
}

// Four decimal octets 0 to 255 without leading zeros.
std::optional<Ipv4Bytes> parse_dotted_ipv4(std::string_view s) {
  Ipv4Bytes out{};
  for (int i = 0; i < 4; ++i) {
    // The last part takes all that remains, so "1.2.3.4.5" leaves "4.5" as the fourth octet and
    // fails on its dot.
    std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    // parse_unsigned would accept this sign; an octet may not have one.
    if (part[0] == '+') return std::nullopt;
    auto v = parse_unsigned(part, 255);
    if (!v) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*v);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

std::uint32_t to_u32(const Ipv4Bytes& a) {
  return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
}

Ipv4Bytes from_u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

std::string ipv4_dotted(const Ipv4Bytes& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// Decodes canonical padded Base64 into `out`; false on any deviation.
bool base64_decode(std::string_view text, std::vector<unsigned char>& out) {
  init_sodium();
  // Room for the full groups plus one spare group: the 44 characters of a 32-byte key get 36
  // bytes.
  out.assign(text.size() / 4 * 3 + 3, 0);
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored. Because an end pointer is passed, sodium may stop early and still
  // report success, so the position is compared with the end of the text as well.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    // A failed decode may already have written part of a secret.
    sodium_memzero(out.data(), out.size());
    return false;
  }
  out.resize(len);
  return true;
}

// The Curve25519 rule for secret scalars: the low three bits and the top bit are cleared, and bit
// 254 is set.
void clamp(WgKey& k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

std::string public_text_of(const WgKey& secret) {
  // Only this copy is clamped, so the caller's secret keeps the bytes it had.
  WgKey clamped = secret, pub{};
  clamp(clamped);
  crypto_scalarmult_base(pub.data(), clamped.data());
  sodium_memzero(clamped.data(), clamped.size());
  return wg_key_base64(pub);
}

// What the lines have given so far. An empty optional means not seen yet, which lets finish tell a
// missing value from a default.
struct ParseState {
  std::string section;
  int peers = 0;
  std::optional<WgKey> private_key, public_key, preshared_key;
  std::optional<Ipv4Bytes> address;
  std::uint8_t prefix = 32;
  std::optional<std::string> endpoint;
  std::optional<std::uint16_t> keepalive;
  std::uint16_t mtu = 1420;
};

Status set_key(std::optional<WgKey>& slot, std::string_view value, std::string_view name) {
  auto k = decode_wg_key(value, name);
  if (!k) return fail(k.error());
  // Reached only with a valid key; a repeated entry replaces the earlier one.
  slot = *k;
  return {};
}

// The first IPv4 item of a comma-separated Address list; other items are skipped.
Status read_address(ParseState& st, std::string_view value) {
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    std::size_t slash = item.find('/');
    std::string_view addr = item.substr(0, slash);
    // An address without a slash stands for a single host.
    std::string_view prefix = slash == std::string_view::npos ? std::string_view("32") : item.substr(slash + 1);
    if (auto ip = parse_dotted_ipv4(addr)) {
      auto p = parse_unsigned(prefix, 255);
      if (!p || *p > 32) return fail("bad Address prefix");
      st.address = *ip;
      st.prefix = static_cast<std::uint8_t>(*p);
      return {};
    }
    if (comma == std::string_view::npos) return {};
    value.remove_prefix(comma + 1);
  }
}

Status read_interface_key(ParseState& st, const std::string& key, std::string_view value) {
  if (key == "privatekey") return set_key(st.private_key, value, "PrivateKey");
  if (key == "address") return read_address(st, value);
  if (key == "mtu") {
    auto m = parse_unsigned(value, 65535);
    if (!m) return fail("MTU must be a number");
    if (*m < 576 || *m > 1500) return fail("MTU must be between 576 and 1500");
    st.mtu = static_cast<std::uint16_t>(*m);
  }
  // Unknown keys are accepted and ignored, so settings meant for other WireGuard tools do not stop
  // the parse.
  return {};
}

Status read_peer_key(ParseState& st, const std::string& key, std::string_view value) {
  // Stored as written; finish looks for a colon, and the port number is first checked when the
  // endpoint is resolved.
  if (key == "endpoint") st.endpoint = std::string(value);
  if (key == "publickey") return set_key(st.public_key, value, "PublicKey");
  if (key == "presharedkey") return set_key(st.preshared_key, value, "PresharedKey");
  if (key == "persistentkeepalive") {
    auto k = parse_unsigned(value, 65535);
    if (!k) return fail("PersistentKeepalive must be a number");
    // Zero empties the slot, so finish supplies 25, just as for a missing key.
    if (*k == 0) st.keepalive.reset();
    else st.keepalive = static_cast<std::uint16_t>(*k);
  }
  return {};
}

Status read_line(ParseState& st, std::string_view line) {
  // A comment may follow a value on the same line. Base64 has no '#', so this cut cannot shorten a
  // key.
  line = trim(line.substr(0, line.find('#')));
  if (line.empty()) return {};
  if (line.front() == '[') {
    while (!line.empty() && (line.front() == '[' || line.front() == ']')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '[' || line.back() == ']')) line.remove_suffix(1);
    st.section = lower(line);
    if (st.section == "peer") ++st.peers;
    return {};
  }
  // The first '=' separates key and value, which leaves the '=' padding at the end of a Base64 key
  // in the value.
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  const std::string key = lower(trim(line.substr(0, eq)));
  const std::string_view value = trim(line.substr(eq + 1));
  if (st.section == "interface") return read_interface_key(st, key, value);
  // Only the first peer is read. Entries of later [Peer] sections are passed over, so they cannot
  // overwrite its key or endpoint.
  if (st.section == "peer" && st.peers == 1) return read_peer_key(st, key, value);
  return {};
}

Result<WgConf> finish(ParseState& st) {
  if (!st.address) return fail("missing [Interface] Address (IPv4)");
  if (!st.endpoint) return fail("missing [Peer] Endpoint");
  if (st.endpoint->find(':') == std::string::npos) return fail("Endpoint must be host:port");
  if (!st.private_key) return fail("missing [Interface] PrivateKey");
  if (!st.public_key) return fail("missing [Peer] PublicKey");
  WgConf c;
  c.private_key = *st.private_key;
  c.public_key = *st.public_key;
  c.preshared_key = st.preshared_key;
  c.address = *st.address;
  c.prefix = st.prefix == 32 ? 24 : st.prefix;
  c.endpoint = *st.endpoint;
  c.keepalive = st.keepalive.value_or(25);
  c.mtu = st.mtu;
  return c;
}

// Clears the secrets only; the public key needs no wiping. parse_wg_conf calls this after a failed
// line and after finish, which has copied the keys by then.
void wipe(ParseState& st) {
  if (st.private_key) sodium_memzero(st.private_key->data(), st.private_key->size());
  if (st.preshared_key) sodium_memzero(st.preshared_key->data(), st.preshared_key->size());
}

}  // namespace

std::string SocketAddrV4::text() const { return fmt::format("{}:{}", ipv4_dotted(ip), port); }

Result<WgKey> decode_wg_key(std::string_view text, std::string_view name) {
  std::vector<unsigned char> bytes;
  // The messages carry the name of the field and never its text, so a mistyped private key does
  // not end up in an error.
  if (!base64_decode(trim(text), bytes)) return fail(fmt::format("{} is not valid base64", name));
  // Valid Base64 of another length is still no key, but it may be most of one, so it is wiped too.
  if (bytes.size() != 32) {
    sodium_memzero(bytes.data(), bytes.size());
    return fail(fmt::format("{} must be 32 bytes", name));
  }
  WgKey k{};
  std::memcpy(k.data(), bytes.data(), 32);
  sodium_memzero(bytes.data(), bytes.size());
  return k;
}

Result<WgConf> parse_wg_conf(std::string_view text) {
  ParseState st;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first bad line ends the parse, and its error is returned unchanged.
    if (auto r = read_line(st, line); !r) {
      wipe(st);
      return fail(r.error());
    }
    // The last line needs no newline.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  auto out = finish(st);
  wipe(st);
  return out;
}

Result<SocketAddrV4> resolve_endpoint_v4(std::string_view endpoint) {
  const std::string ep(endpoint);
  // The last colon is the one before the port, so "[::1]:51820" splits into "[::1]" and "51820".
  std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("cannot resolve {}: invalid socket address", ep));
  std::string_view host = endpoint.substr(0, colon);
  auto port = parse_unsigned(endpoint.substr(colon + 1), 65535);
  if (!port) return fail(fmt::format("cannot resolve {}: invalid port value", ep));
  // Brackets only set an IPv6 literal apart from its port; the resolver expects it without them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A literal address is answered at once, without a lookup that may block on the network.
  if (auto ip = parse_dotted_ipv4(host)) return SocketAddrV4{*ip, static_cast<std::uint16_t>(*port)};

  addrinfo hints{};
  // Asking for both families lets a name with only IPv6 addresses reach the clearer "has no IPv4
  // address" message below.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // getaddrinfo needs a terminating zero, which a view into the endpoint does not have.
  const std::string h(host);
  if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return fail(fmt::format("cannot resolve {}: {}", ep, why));
  }
  std::optional<SocketAddrV4> found;
  for (addrinfo* a = res; a && !found; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    SocketAddrV4 s;
    // The address is in network byte order, which is also the order of the dotted octets, so the
    // bytes are copied without swapping. The port is kept as a plain number.
    std::memcpy(s.ip.data(), &sin->sin_addr, 4);
    s.port = static_cast<std::uint16_t>(*port);
    found = s;
  }
  freeaddrinfo(res);
  if (!found) return fail(fmt::format("{} has no IPv4 address", ep));
  return *found;
}

Result<SocketAddrV4> resolve_endpoint_v4(const WgConf& conf) { return resolve_endpoint_v4(conf.endpoint); }

Ipv4Bytes relay_probe_address(const RelayProfile& profile, const WgConf& conf) {
  if (auto ip = parse_dotted_ipv4(trim(profile.probe_ip))) return *ip;
  // Prefix 24 gives 0xFFFFFF00. Prefix 0 is handled apart because shifting a 32-bit value by 32 is
  // undefined.
  const std::uint32_t mask = conf.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<unsigned>(conf.prefix, 32));
  const std::uint32_t own = to_u32(conf.address);
  const std::uint32_t network = own & mask;
  return from_u32(network + 1 == own ? network + 2 : network + 1);
}

std::string wg_key_base64(const WgKey& key) {
  init_sodium();
  // 44 characters and the terminating zero.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(out);
  sodium_memzero(out, sizeof out);
  return text;
}

std::pair<std::string, std::string> generate_wg_keypair() {
  init_sodium();
  WgKey secret{};
  randombytes_buf(secret.data(), secret.size());
  // Private text first, public text second. The private text holds the random bytes unclamped;
  // public_text_of clamps its own copy, so both still belong together.
  std::pair<std::string, std::string> pair{wg_key_base64(secret), public_text_of(secret)};
  sodium_memzero(secret.data(), secret.size());
  return pair;
}

// Gives the public key for a pasted private key, or nothing when the text does not decode to 32
// bytes.
std::optional<std::string> wg_public_from_private(std::string_view private_text) {
  auto k = decode_wg_key(private_text, "PrivateKey");
  if (!k) return std::nullopt;
  std::string pub = public_text_of(*k);
  sodium_memzero(k->data(), k->size());
  return pub;
}

// Only lays the fields out; checked_wg_conf_text is the form that tests them first.
std::string wg_conf_text(const WgConfText& t) {
  std::string s = fmt::format("[Interface]\nPrivateKey = {}\nAddress = {}\nMTU = {}\n\n[Peer]\nPublicKey = {}\n",
                              t.private_key, t.address, t.mtu, t.public_key);
  // The line is left out altogether when there is no such key, because the reader refuses an empty
  // value as a key.
  if (!t.preshared_key.empty()) s += fmt::format("PresharedKey = {}\n", t.preshared_key);
  s += fmt::format("Endpoint = {}\nPersistentKeepalive = {}\n", t.endpoint, t.keepalive);
  return s;
}

namespace {

// Printable ASCII without space or '#' (where the reader's comments begin).
bool plain_token(std::string_view s) {
  // Refusing spaces, control characters and '#' keeps each value on its own line and whole when it
  // is read back. Bytes from 0x80 up fail whether char is signed or not: they are either negative
  // or above 0x7F.
  if (s.empty()) return false;
  for (char c : s)
    if (c <= ' ' || c == '#' || c >= 0x7F) return false;
  return true;
}

Status check_key_text(std::string_view text, std::string_view name) {
  // This has to come before decoding, which trims: a key with a line break at its end would
  // otherwise pass and be written with it.
  if (!plain_token(text)) return fail(fmt::format("{} is not valid base64", name));
  auto k = decode_wg_key(text, name);
  if (!k) return fail(k.error());
  sodium_memzero(k->data(), k->size());
  return {};
}

Status check_address_text(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto prefix = slash == std::string_view::npos ? std::nullopt : parse_unsigned(text.substr(slash + 1), 32);
  // The sign is looked at last, when a parsed prefix has shown that a character follows the slash.
  if (!parse_dotted_ipv4(text.substr(0, slash)) || !prefix || text[slash + 1] == '+')
    return fail("Address must be an IPv4 address and a prefix of 0 to 32");
  return {};
}

Status check_endpoint_text(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  // A colon in first place would mean an empty host.
  if (!plain_token(text) || colon == 0 || colon == std::string_view::npos ||
      !parse_unsigned(text.substr(colon + 1), 65535))
    return fail("Endpoint must be host:port");
  return {};
}

}  // namespace

// No trimming here: a space before or after the address makes it fail.
std::optional<Ipv4Bytes> parse_ipv4_text(std::string_view text) { return parse_dotted_ipv4(text); }

Result<std::string> checked_wg_conf_text(const WgConfText& t) {
  TRELVO_TRY(check_key_text(t.private_key, "PrivateKey"));
  TRELVO_TRY(check_address_text(t.address));
  TRELVO_TRY(check_key_text(t.public_key, "PublicKey"));
  // An empty preshared key means none and is not checked.
  if (!t.preshared_key.empty()) TRELVO_TRY(check_key_text(t.preshared_key, "PresharedKey"));
  TRELVO_TRY(check_endpoint_text(t.endpoint));
  return wg_conf_text(t);
}

// The reverse of parsing, with the defaults written out: a configuration read without MTU or
// keepalive comes back with 1420 and 25. A missing preshared key stays empty, so wg_conf_text
// omits its line.
WgConfText wg_conf_text_of(const WgConf& c) {
  WgConfText t;
  t.private_key = wg_key_base64(c.private_key);
  t.address = fmt::format("{}/{}", ipv4_dotted(c.address), c.prefix);
  t.mtu = c.mtu;
  t.public_key = wg_key_base64(c.public_key);
  if (c.preshared_key) t.preshared_key = wg_key_base64(*c.preshared_key);
  t.endpoint = c.endpoint;
  t.keepalive = c.keepalive;
  return t;
}

}  // namespace trelvo
