/*
 * Supplies the PC's WireGuard key pair and a name for the PC. A stored private key is reused as
 * long as a public key can be derived from it; otherwise a new pair is generated and saved in its
 * place.
 */
#include "account/device.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "core/utf8.h"
#include "core/home.h"
#include "core/log.h"
#include "core/store.h"
#include "core/wg_conf.h"

namespace trelvo {

Json DeviceKey::to_json() const { return Json{{"private", private_key}}; }

Result<DeviceKey> DeviceKey::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"private"});
  if (!rec) return fail(rec.error());
  DeviceKey k;
  TRELVO_TRY(rec->required("private", k.private_key));
  return k;
}

std::filesystem::path device_key_path() { return home_dir() / "device-key.json"; }

DeviceKeyPair load_or_create_device_key() {
  // Looks at "private" alone, without DeviceKey::from_json. A missing file, another shape or a key
  // that yields no public key falls through to a new pair.
  if (auto doc = store_load_value(device_key_path()); doc && doc->is_object()) {
    auto it = doc->find("private");
    if (it != doc->end() && it->is_string()) {
      std::string priv = it->get<std::string>();
      if (auto pub = wg_public_from_private(priv)) return {std::move(priv), std::move(*pub)};
    }
  }
  auto [priv, pub] = generate_wg_keypair();
  // If this save fails, the next call finds no usable key and generates a different pair.
  if (auto r = store_save(device_key_path(), DeviceKey{priv}); !r)
    log_warn("Trelvo::account", "saving the device key: {}", r.error().message);
  return {std::move(priv), std::move(pub)};
}

std::string device_name() {
  if (const char* n = std::getenv("COMPUTERNAME"); n && *n && utf8_valid(n)) return n;
  // Linux has no COMPUTERNAME of its own; the host name is the name the user gave the PC.
  struct utsname u {};
  if (uname(&u) == 0 && u.nodename[0] && utf8_valid(u.nodename)) return u.nodename;
  return "PC";
}

}  // namespace trelvo
