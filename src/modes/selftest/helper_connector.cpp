// The network helper's client is not part of this build: the helper checks say so.
// With the worker module, this returns an adapter over connect_worker and send_to_worker.
#include "modes/selftest/selftest.h"

namespace trelvo {

std::unique_ptr<HelperConnector> default_helper_connector() { return nullptr; }

}  // namespace trelvo
