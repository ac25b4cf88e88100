#pragma once
// The relay set-up script: cloud-init user data that installs the key pool's public keys
// as the relay's WireGuard peers, forwarding, address translation, firewall rules and the
// multipath forwarder. Built from the embedded files in assets/relay/.
#include <string>
#include <string_view>
#include <vector>

#include "access/key_pool.h"
#include "core/result.h"

namespace trelvo {

// True for exactly 44 characters of standard Base64 that decode to 32 bytes: the only
// text that may stand in the root shell script on the relay.
bool is_wg_public_key_text(std::string_view text);

// One "public 10.66.0.(index + 2)/32" line per slot that is not revoked. Refuses a slot
// whose public key is not a WireGuard key or whose index has no address in 10.66.0.0/24.
Result<std::string> relay_peer_lines(const std::vector<Slot>& slots);

// The complete user-data text, or why none can be written.
Result<std::string> build_relay_update_script(const Pool& pool);

// The embedded template and forwarder, as the build saw them.
std::string_view relay_setup_template();
std::string_view relay_forwarder_source();

}  // namespace trelvo
