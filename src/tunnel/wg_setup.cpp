/*
 * Copies a relay configuration's keys into the engine's configuration and creates a protocol state
 * from it.
 */
#include "tunnel/wg_setup.h"

#include <sodium.h>

#include "core/wg_conf.h"

namespace trelvo {

Result<std::unique_ptr<WgState>> create_wg_state(const WgConf& conf, bool with_keepalive) {
  if (sodium_init() < 0) return fail("the random source is not available");
  WgConfig wc;
  wc.private_key = conf.private_key;
  wc.peer_public = conf.public_key;
  wc.preshared_key = conf.preshared_key;
  // A keepalive of zero leaves the engine's field at its default.
  if (with_keepalive && conf.keepalive > 0) wc.persistent_keepalive = conf.keepalive;
  wc.local_index = randombytes_random() >> 8;
  return WgState::create(wc);
}

}  // namespace trelvo
