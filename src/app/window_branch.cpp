#include "app/window_branch.h"

namespace trelvo {

// This build carries no window yet; the caller reports the failure as the window error.
Status run_window(const WindowStart&) { return fail("this build does not include the window yet"); }

}  // namespace trelvo
