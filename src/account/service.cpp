/*
 * Sends requests to the account service and turns every failure into one sentence for the user.
 * api_get and api_post both go through send, which copies the current configuration, adds the
 * headers and passes a failed reply to describe_api_error for its wording. call_rpc first has
 * session.cpp renew the session, and that renewal comes back here through api_post. The
 * configuration is shared between threads under g_config_mu. Some sentences double as signals:
 * ends_session recognises a finished session by its text, so those constants must reach callers
 * unchanged.
 */
#include "account/service.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "account/session.h"
#include "core/utf8.h"
#include "core/https.h"
#include "core/log.h"

// The address of a build that was given none: no service answers there.
#define TRELVO_PLACEHOLDER_SERVICE_URL "https://account.trelvohq.invalid"
#ifndef TRELVO_SERVICE_URL
#define TRELVO_SERVICE_URL TRELVO_PLACEHOLDER_SERVICE_URL
#endif
#ifndef TRELVO_SERVICE_KEY
#define TRELVO_SERVICE_KEY ""
#endif

namespace trelvo {

namespace {

std::mutex g_config_mu;
std::optional<ServiceConfig> g_config;

// A variable that is set but empty counts as unset, so the fallback stays in force.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

struct Mapping {
  std::vector<std::string_view> texts;
  const char* message;
};

constexpr const char* kShortPassword = "Choose a longer password (at least 8 characters).";

// Each text is compared whole with the server's text after that was lowered to ASCII lower case,
// so entries must be written in lower case. A row may list both a code and a prose message,
// because server_text can return either.
const std::array<Mapping, 14>& mappings() {
  static const std::array<Mapping, 14> table{{
      {{"bad_jwt", "not_signed_in", "session_not_found", "refresh_token_not_found",
        "refresh_token_already_used"},
       kSignInAgain},
      {{"not_admin"}, "This account isn't an admin."},
      {{"email_exists", "user_already_exists"}, "This email already has an account. Try signing in."},
      {{"invalid_grant", "invalid_credentials", "invalid login credentials"}, "Wrong email or password."},
      {{"weak_password"}, kShortPassword},
      {{"signup_disabled"}, "Creating accounts is turned off right now."},
      {{"validation_failed", "email_address_invalid"}, "That email address doesn't look right."},
      {{"over_request_rate_limit", "over_email_send_rate_limit"}, "Too many tries. Wait a minute and try again."},
      {{"email_not_confirmed", "email not confirmed"}, "Confirm your email first: we sent you a link."},
      // The sessions the server ended, and the access tokens the REST side refuses.
      {{"session_expired", "user_not_found", "jwt expired", "jwt cryptographic operation failed"}, kSignInAgain},
      {{"user_banned"}, kAccountBlocked},
      {{"email_provider_disabled"}, "Signing in with email is turned off right now."},
      {{"email_address_not_authorized"}, "This email address can't be used here. Try another one."},
      {{"captcha_failed"}, "The security check failed. Try again."},
  }};
  return table;
}

std::optional<Json> body_object(const std::string& body) {
  auto parsed = json_parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The first of the known keys whose value is a string; later keys are never tried.
std::string server_text(const Json& body) {
  // The order decides which text is looked up. For {"error": "invalid_grant", "error_description":
  // "Invalid login credentials"} the description wins, which is why the table holds that sentence
  // as well as the code. Even an empty string ends the search.
  for (const char* key : {"error_code", "message", "msg", "error_description", "error"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool holds_string(const Json& list, std::string_view wanted) {
  if (!list.is_array()) return false;
  for (const auto& v : list)
    if (v.is_string() && v.get<std::string>() == wanted) return true;
  return false;
}

// A weak password names its reasons; only "length" (or none) is about its length.
const char* weak_password_message(const Json& body) {
  auto weak = body.find("weak_password");
  if (weak == body.end() || !weak->is_object()) return kShortPassword;
  auto reasons = weak->find("reasons");
  // With several reasons the first test that matches wins: length, then characters, then pwned.
  // Reasons that are not an array match none of them and end at the last return.
  if (reasons == weak->end() || holds_string(*reasons, "length")) return kShortPassword;
  if (holds_string(*reasons, "characters"))
    return "Choose a stronger password: mix lower-case and upper-case letters, digits and symbols.";
  if (holds_string(*reasons, "pwned")) return "This password has leaked from another site. Choose a different one.";
  return kShortPassword;
}

// The REST side's own codes for an access token it cannot accept, whatever their message says.
bool rejected_token_code(const Json& body) {
  auto code = body.find("code");
  if (code == body.end() || !code->is_string()) return false;
  const std::string c = code->get<std::string>();
  return c == "PGRST301" || c == "PGRST303";
}

struct Reply {
  long status = 0;
  std::string body;
};

// Without this a sign-in would say the user is offline and send them after a network fault.
bool placeholder_in_force(const ServiceConfig& cfg) {
  // This is an exact comparison, which works because both ways of setting the configuration strip
  // trailing slashes first.
  if (cfg.base_url != TRELVO_PLACEHOLDER_SERVICE_URL) return false;
  log_warn("Trelvo::account",
           "account: no account service is configured for this build: the build setting TRELVO_SERVICE_URL "
           "is the placeholder {}; set it when building, or set TRELVOHQ_SERVICE_URL (with "
           "TRELVOHQ_SERVICE_KEY, and TRELVOHQ_SERVICE_CA for a private certificate authority) when running",
           cfg.base_url);
  return true;
}

Result<Reply> send(const std::string& method, const std::string& path, const std::optional<std::string>& token,
                   const Json* body) {
  // One copy serves the whole request, so a concurrent set_service_config cannot pair one
  // service's address with another's key, and the lock is not held during network traffic.
  const ServiceConfig cfg = service_config();
  if (placeholder_in_force(cfg)) return fail(kNoServiceConfigured);
  HttpRequest req;
  req.method = method;
  req.url = cfg.base_url + path;
  req.timeout = cfg.timeout;
  req.ca_file = cfg.ca_file;
  req.user_agent = "TrelvoHQ";
  req.headers.emplace_back("apikey", cfg.api_key);
  if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump();
  }
  auto got = https_request(req);
  if (!got) {
    log_debug("Trelvo::account", "{} {}: no reply: {}", method, path, got.error().message);
    // The missing status selects the sentence about the connection; the cause itself goes only to
    // the debug log.
    return fail(describe_api_error(ApiFailure{std::nullopt, {}}));
  }
  // A status below 400, redirects included, counts as a reply, and its body is left to the caller
  // to parse. From 400 up the status travels as the error code, which refused_for_good in
  // session.cpp depends on.
  if (got->status >= 400)
    return fail(describe_api_error(ApiFailure{got->status, std::move(got->body)}), static_cast<int>(got->status));
  return Reply{got->status, std::move(got->body)};
}

}  // namespace

ServiceConfig default_service_config() {
  ServiceConfig c;
  c.base_url = env_or("TRELVOHQ_SERVICE_URL", TRELVO_SERVICE_URL);
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
  c.api_key = env_or("TRELVOHQ_SERVICE_KEY", TRELVO_SERVICE_KEY);
  c.ca_file = env_or("TRELVOHQ_SERVICE_CA", "");
  return c;
}

ServiceConfig service_config() {
  std::lock_guard lock(g_config_mu);
  // The environment is read once, on first use; later changes to it have no effect. A
  // set_service_config made before that keeps the defaults from being read at all.
  if (!g_config) g_config = default_service_config();
  return *g_config;
}

void set_service_config(ServiceConfig config) {
  while (!config.base_url.empty() && config.base_url.back() == '/') config.base_url.pop_back();
  std::lock_guard lock(g_config_mu);
  g_config = std::move(config);
}

std::string describe_api_error(const ApiFailure& f) {
  if (!f.status) return "You're not connected to the internet. Check your connection and try again.";
  // A body that is not a JSON object, such as a proxy's HTML page, becomes an empty object, so the
  // status alone picks the sentence.
  const Json body = body_object(f.body).value_or(Json::object());
  const std::string text = server_text(body);
  const std::string lowered = ascii_lower(text);
  // The table goes before the status checks, so a known code beats a generic 429 or 500 sentence.
  // For example, error_code "weak_password" with the reasons ["characters"] finds the
  // kShortPassword row, and weak_password_message then asks for a stronger password instead. That
  // test compares pointers, so the row must use the constant itself, not a copy of its text.
  for (const auto& m : mappings())
    for (auto t : m.texts)
      if (lowered == t) return m.message == kShortPassword ? weak_password_message(body) : m.message;
  const long status = *f.status;
  if (status == 401 && rejected_token_code(body)) return kSignInAgain;
  if (status == 429) return "Too many tries. Wait a minute and try again.";
  if (status >= 500) return "Our server isn't answering right now. Try again in a minute.";
  log_warn("Trelvo::account", "account: unmapped server error ({}): {}", status, text);
  return kSomethingWrong;
}

bool ends_session(const std::string& message) { return message == kSignInAgain || message == kAccountBlocked; }

Result<Json> api_get(const std::string& path, const std::optional<std::string>& token) {
  auto reply = send("GET", path, token, nullptr);
  if (!reply) return fail(reply.error());
  auto parsed = json_parse(reply->body);
  if (!parsed) return fail(kSomethingWrong);
  return std::move(*parsed);
}

Result<Json> api_post(const std::string& path, const std::optional<std::string>& token, Json body) {
  auto reply = send("POST", path, token, &body);
  if (!reply) return fail(reply.error());
  // Success without content is normal for some calls. Null is not an object, so sign_up reads it
  // as a sign-up that still needs confirmation.
  if (reply->body.find_first_not_of(" \t\r\n") == std::string::npos) return Json(nullptr);
  // A page that is not JSON (a captive portal's, say) is no answer of the service.
  auto parsed = json_parse(reply->body);
  if (!parsed) return fail(kSomethingWrong);
  return std::move(*parsed);
}

Result<Json> call_rpc(Auth& session, const std::string& name, Json body) {
  // This must run before access_token is read, since it may replace the whole session. The
  // caller's object is updated in place and has to be kept: an older copy may hold a spent refresh
  // token.
  TRELVO_TRY(refresh_session_if_needed(session));
  return api_post("/rest/v1/rpc/" + name, session.access_token, std::move(body));
}

}  // namespace trelvo
