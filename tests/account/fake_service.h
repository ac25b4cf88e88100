#pragma once
// Runs tests/account/fake_service.py on loopback and points the account client at it.
#include <chrono>
#include <string>
#include <vector>

#include "account/service.h"
#include "support/script_server.h"
#include "core/https.h"
#include "core/json.h"

namespace trelvo::testing {

class FakeService : public ScriptServer {
 public:
  FakeService() : ScriptServer("tests/account/fake_service.py") {}

  // Points the client here with the given request time-out.
  void use(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    set_service_config(ServiceConfig{base(), "test-key", ca_file(), timeout});
  }

  Json post(const std::string& path, const Json& body) const {
    HttpRequest r;
    r.method = "POST";
    r.url = base() + path;
    r.ca_file = ca_file();
    r.timeout = std::chrono::milliseconds(5000);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    auto got = https_request(r);
    if (!got) return Json();
    auto parsed = json_parse(got->body);
    return parsed ? *parsed : Json();
  }
  void control(const Json& settings) const { post("/__control", settings); }
  void reset(Json settings = Json::object()) const {
    settings["reset"] = true;
    control(settings);
  }
  // A fresh token pair for a user, as a mailed link carries; `claims_email` is what the token's
  // payload says instead of the user's address.
  Json issue(const std::string& email, const std::string& claims_email = "") const {
    Json body{{"email", email}};
    if (!claims_email.empty()) body["claims_email"] = claims_email;
    return post("/__issue", body);
  }
};

}  // namespace trelvo::testing
