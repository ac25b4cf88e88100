/*
 * Builds the cloud-init user data for a relay by filling the embedded set-up template with the
 * forwarder source, the peer list and the peer count. build_relay_update_script first turns the
 * pool's slots into lines through relay_peer_lines, which stops at the first bad slot, then
 * replaces the three placeholders and wraps the result as a multipart message. A failure comes
 * back as an error in place of the script, so a partial script is not returned.
 */
#include "access/relay_script.h"

#include <algorithm>
#include <map>

#include "access/relay_assets.h"
#include "core/wg_conf.h"

namespace trelvo {

namespace {

// A forwarder that holds this as a line of its own is refused, since its quoting in the script
// would end early there.
constexpr std::string_view kForwarderEnd = "DUSKWARP_MP_PY_END";

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Compares whole lines, so the marker inside a longer line does not count. After the last line,
// end + 1 lies past the size, which ends the loop.
bool has_line(std::string_view text, std::string_view line) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(at, end - at) == line) return true;
    at = end + 1;
  }
  return false;
}

// Every placeholder replaced in one pass over the template, so text put in is never
// searched for placeholders again.
std::string fill_template(std::string_view tmpl, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(tmpl.size() + 16384);
  std::size_t at = 0;
  while (at < tmpl.size()) {
    std::size_t next = tmpl.find('@', at);
    if (next == std::string_view::npos) break;
    // The first entry whose name stands at this '@' wins. An '@' that starts no placeholder is
    // copied and the search goes on one character later, so "a@b" comes out unchanged.
    auto hit = std::find_if(values.begin(), values.end(),
                            [&](const auto& v) { return tmpl.substr(next, v.first.size()) == v.first; });
    out.append(tmpl.substr(at, next - at));
    if (hit == values.end()) {
      out += '@';
      at = next + 1;
    } else {
      out += hit->second;
      at = next + hit->first.size();
    }
  }
  out.append(tmpl.substr(std::min(at, tmpl.size())));
  return out;
}

// The first part sets cloud-init's scripts-user module to always, so the shell script in the
// second part runs at every boot and not just once per instance. The script must end with a
// newline, because the closing boundary is appended directly and has to start a line.
std::string user_data(const std::string& script) {
  std::string out =
      "Content-Type: multipart/mixed; boundary=\"//\"\n"
      "MIME-Version: 1.0\n"
      "\n"
      "--//\n"
      "Content-Type: text/cloud-config; charset=\"us-ascii\"\n"
      "\n"
      "#cloud-config\n"
      "cloud_final_modules:\n"
      "- [scripts-user, always]\n"
      "\n"
      "--//\n"
      "Content-Type: text/x-shellscript; charset=\"us-ascii\"\n"
      "\n";
  out += script;
  out += "--//--\n";
  return out;
}

}  // namespace

std::string_view relay_setup_template() { return assets::embedded_relay_setup_sh; }
std::string_view relay_forwarder_source() { return assets::embedded_multipath_forwarder_py; }

bool is_wg_public_key_text(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') return false;
  if (!std::all_of(text.begin(), text.begin() + 43, is_base64_char)) return false;
  return decode_wg_key(text, "PublicKey").ok();
}

Result<std::string> relay_peer_lines(const std::vector<Slot>& slots) {
  std::string out;
  // The relay keeps one address per key: a key in two slots would take one user's address.
  std::map<std::string_view, std::uint16_t> holder;
  for (const Slot& s : slots) {
    // Skipped ahead of the checks, so a revoked slot with a bad or repeated key does not stop the
    // script.
    if (s.revoked) continue;
    auto address = slot_address(s.index);
    if (!address)
      return fail(fmt::format("Slot {} has no address in 10.66.0.0/24 (the highest slot is {}).", s.index,
                              kMaxSlotIndex));
    if (!is_wg_public_key_text(s.public_key))
      return fail(fmt::format("Slot {} does not hold a WireGuard public key (44 characters of Base64).", s.index));
    // emplace leaves an existing entry alone and returns it: if slots 3 and 7 share a key, the
    // second call yields the entry for 3, and the message can name both.
    if (auto [at, fresh] = holder.emplace(s.public_key, s.index); !fresh)
      return fail(fmt::format("Slots {} and {} hold the same public key; every slot needs a key of its own.",
                              at->second, s.index));
    out += fmt::format("{} {}/32\n", s.public_key, *address);
  }
  return out;
}

Result<std::string> build_relay_update_script(const Pool& pool) {
  auto peers = relay_peer_lines(pool.slots);
  if (!peers) return fail(peers.error());
  std::string forwarder(relay_forwarder_source());
  // The final newline keeps the forwarder's last line apart from whatever follows the placeholder.
  if (!forwarder.empty() && forwarder.back() != '\n') forwarder += '\n';
  if (has_line(forwarder, kForwarderEnd))
    return fail("The embedded multipath forwarder contains the line that ends its quoting.");
  // Uses the same filter as relay_peer_lines, so the count equals the number of peer lines.
  auto count = std::count_if(pool.slots.begin(), pool.slots.end(), [](const Slot& s) { return !s.revoked; });
  std::string script = fill_template(relay_setup_template(), {{"@MP_PY@", std::move(forwarder)},
                                                              {"@PEERS@", std::move(*peers)},
                                                              {"@COUNT@", std::to_string(count)}});
  return user_data(script);
}

}  // namespace trelvo
