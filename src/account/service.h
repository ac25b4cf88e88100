#pragma once
// The client of the hosted account service: the only way to it. Every failure comes
// back as one user sentence (the error of the Result).
#include <chrono>
#include <optional>
#include <string>

#include "account/auth.h"
#include "core/json.h"
#include "core/result.h"

namespace trelvo {

struct ServiceConfig {
  std::string base_url;  // https, no trailing slash
  std::string api_key;   // the service's publishable client key
  std::string ca_file;   // extra trust anchors (a test service); empty: the system's roots
  std::chrono::milliseconds timeout{20000};
};

// Build defaults (TRELVO_SERVICE_URL, TRELVO_SERVICE_KEY), overridden by the
// environment variables TRELVOHQ_SERVICE_URL, TRELVOHQ_SERVICE_KEY, TRELVOHQ_SERVICE_CA.
ServiceConfig default_service_config();
ServiceConfig service_config();
void set_service_config(ServiceConfig config);

// A call that failed: no HTTP reply at all (no status), or a status of 400 or above.
struct ApiFailure {
  std::optional<long> status;
  std::string body;
};

std::string describe_api_error(const ApiFailure& failure);

inline constexpr const char* kSignInAgain = "Please sign in again.";
inline constexpr const char* kAccountBlocked = "This account is blocked. Contact support if you think this is a mistake.";
inline constexpr const char* kSomethingWrong = "Something went wrong. Try again.";
inline constexpr const char* kNoServiceConfigured = "No account service is configured for this build.";

// The session can no longer be used: the user has to sign in again.
bool ends_session(const std::string& message);

// A failed call's error carries the HTTP status as its code (0: no reply).
// A 2xx/3xx reply must be JSON.
Result<Json> api_get(const std::string& path, const std::optional<std::string>& token);
// An empty reply body is the value null; a body that is not JSON is an error.
Result<Json> api_post(const std::string& path, const std::optional<std::string>& token, Json body);
// Refreshes the session first when due; the fresh access token is the bearer.
Result<Json> call_rpc(Auth& session, const std::string& name, Json body);

}  // namespace trelvo
