#pragma once
// Undoing what an unexpected exit left behind: the routes its journal names, on our
// own tunnel interface only, the rule that led to them, and the address translation.
#include <optional>
#include <string>

#include "routes/route_system.h"

namespace trelvo {

// One sentence for the user, none when there was no journal.
std::optional<std::string> recover_leftover_routes();
std::optional<std::string> recover_leftover_routes(RouteSystem& sys);

}  // namespace trelvo
