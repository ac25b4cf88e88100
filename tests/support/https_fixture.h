#pragma once
// tests/support/https_server.py for one test: each path answers as its route says.
#include <fstream>

#include "support/script_server.h"

namespace trelvo::testing {

class HttpsServer : public ScriptServer {
 public:
  // routes: path -> {"status", "body", "headers", "delay"}; "PORT" in a header value is
  // replaced by the server's port.
  explicit HttpsServer(const nlohmann::json& routes)
      : ScriptServer("tests/support/https_server.py", {"{dir}/routes.json"},
                     [&](const std::filesystem::path& d) { std::ofstream(d / "routes.json") << routes.dump(); }) {}
};

}  // namespace trelvo::testing
