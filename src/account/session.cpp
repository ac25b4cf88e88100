/*
 * Obtains sessions by password, sign-up or refresh token, and renews them shortly before they
 * expire. Several jobs may hold copies of one session, so refresh_session_if_needed lets one
 * refresh run at a time and records each replaced token in a ledger, through which an outdated
 * copy finds its successor without spending its token again. The ledger lives in memory only. A
 * refreshed session is saved here, while sign_in_with_password and sign_up hand theirs back
 * unsaved. Expiry is reckoned with unix_now, whose source can be replaced.
 */
#include "account/session.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "account/service.h"
#include "core/utf8.h"
#include "core/log.h"

namespace trelvo {

namespace {

std::mutex g_clock_mu;
std::function<std::uint64_t()> g_clock;

// Refreshes are serialised; the ledger maps each refresh token this process spent
// to the session that replaced it.
std::mutex g_refresh_mu;
// Separate from g_refresh_mu, which is held during a network request, so that session_was_rotated
// need not wait for one.
std::mutex g_ledger_mu;
std::map<std::string, Auth> g_rotated;
std::deque<std::string> g_rotation_order;  // spent tokens, oldest first
constexpr std::size_t kLedgerMax = 64;

std::optional<Auth> newest_successor(const std::string& refresh_token) {
  std::lock_guard lock(g_ledger_mu);
  std::optional<Auth> out;
  std::string key = refresh_token;
  // Follows the chain to its end: with A replaced by B and B by C, a holder of A gets C. The bound
  // ends the walk even if the tokens form a loop.
  for (std::size_t hops = 0; hops <= g_rotated.size(); ++hops) {
    auto it = g_rotated.find(key);
    if (it == g_rotated.end()) break;
    out = it->second;
    key = it->second.refresh_token;
  }
  return out;
}

void record_rotation(const std::string& spent, const Auth& next) {
  std::lock_guard lock(g_ledger_mu);
  // Only a new key joins the queue, so map and queue hold the same tokens and one removal per call
  // keeps the limit.
  if (g_rotated.insert_or_assign(spent, next).second) g_rotation_order.push_back(spent);
  if (g_rotation_order.size() > kLedgerMax) {
    g_rotated.erase(g_rotation_order.front());
    g_rotation_order.pop_front();
  }
}

// Counts as due a minute early, so the token does not run out on its way: with expires_at 1000,
// from 940 on.
bool due(const Auth& s) { return unix_now() + 60 >= s.expires_at; }

// A refresh the service refused outright: the session is over. A rate limit and a clash of
// concurrent refreshes (the server answers those with 409) leave it usable.
bool refused_for_good(const Error& e) {
  // Code 0, meaning no reply, and 5xx codes also fall outside the range, so an outage does not end
  // a session.
  return e.code >= 400 && e.code < 500 && e.code != 429 && e.code != 409;
}

}  // namespace

std::uint64_t unix_now() {
  {
    std::lock_guard lock(g_clock_mu);
    // The source runs with g_clock_mu held, so it must not call unix_now or set_unix_now_source.
    if (g_clock) return g_clock();
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t session_expiry(std::uint64_t lifetime) {
  // Ten years of 366 days, 316,224,000 seconds. The cap keeps a huge lifetime from overflowing the
  // sum and yielding an expiry in the past.
  constexpr std::uint64_t kLongest = 10ull * 366 * 24 * 3600;
  return unix_now() + std::min(lifetime, kLongest);
}

void set_unix_now_source(std::function<std::uint64_t()> source) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(source);
}

std::optional<Auth> session_from_token_reply(const Json& reply, const std::string& fallback_email) {
  if (!reply.is_object()) return std::nullopt;
  auto at = reply.find("access_token");
  auto rt = reply.find("refresh_token");
  if (at == reply.end() || rt == reply.end() || !at->is_string() || !rt->is_string()) return std::nullopt;
  std::uint64_t lifetime = 3600;
  // A negative, fractional or textual lifetime is ignored and the hour stands.
  if (auto e = reply.find("expires_in"); e != reply.end() && e->is_number_unsigned()) lifetime = e->get<std::uint64_t>();
  Auth a;
  a.access_token = at->get<std::string>();
  a.refresh_token = rt->get<std::string>();
  a.email = fallback_email;
  if (auto u = reply.find("user"); u != reply.end() && u->is_object())
    if (auto m = u->find("email"); m != u->end() && m->is_string()) a.email = m->get<std::string>();
  a.expires_at = session_expiry(lifetime);
  return a;
}

bool session_was_rotated(const Auth& session) {
  std::lock_guard lock(g_ledger_mu);
  return g_rotated.count(session.refresh_token) != 0;
}

void forget_session_rotations() {
  std::lock_guard lock(g_ledger_mu);
  g_rotated.clear();
  g_rotation_order.clear();
}

Status refresh_session_if_needed(Auth& session) {
  if (!due(session)) return {};
  std::lock_guard serial(g_refresh_mu);
  // Another thread may have spent this token while this one waited for the lock. Its result is
  // adopted, and a request follows only if that successor is due as well.
  if (auto newer = newest_successor(session.refresh_token)) {
    session = std::move(*newer);
    if (!due(session)) return {};
  }
  Json body = Json::object();
  body["refresh_token"] = session.refresh_token;
  auto reply = api_post("/auth/v1/token?grant_type=refresh_token", std::nullopt, std::move(body));
  if (!reply && refused_for_good(reply.error())) {
    log_info("Trelvo::account", "account: the service refused the session's refresh ({}): {}", reply.error().code,
             reply.error().message);
    // The general wording would mislead here: "invalid_grant" reads as a wrong password. Both
    // sentences used instead satisfy ends_session.
    return fail(reply.error().message == kAccountBlocked ? kAccountBlocked : kSignInAgain, reply.error().code);
  }
  if (!reply) return fail(reply.error());
  auto next = session_from_token_reply(*reply, session.email);
  if (!next) return fail(kSignInAgain);
  // A service that keeps its refresh tokens rotates nothing.
  if (next->refresh_token != session.refresh_token) record_rotation(session.refresh_token, *next);
  // Comes after the ledger entry, which needs the old refresh token as its key.
  session = std::move(*next);
  save_session(session);
  return {};
}

Result<Auth> sign_in_with_password(const std::string& email, const std::string& password) {
  const std::string trimmed(trim_unicode(email));
  Json body = Json::object();
  body["email"] = trimmed;
  body["password"] = password;
  auto reply = api_post("/auth/v1/token?grant_type=password", std::nullopt, std::move(body));
  if (!reply) return fail(reply.error());
  auto session = session_from_token_reply(*reply, trimmed);
  if (!session) return fail(kSomethingWrong);
  return std::move(*session);
}

Result<SignUpOutcome> sign_up(const std::string& email, const std::string& password, const std::string& first_name,
                              const std::string& last_name) {
  // Checked before anything is sent, so a short password costs no request.
  if (utf8_length(password) < 8) return fail("Choose a longer password (at least 8 characters).");
  const std::string trimmed(trim_unicode(email));
  Json body = Json::object();
  body["email"] = trimmed;
  body["password"] = password;
  body["data"] = Json::object();
  body["data"]["first_name"] = trim_unicode(first_name);
  body["data"]["last_name"] = trim_unicode(last_name);
  auto reply = api_post("/auth/v1/signup?redirect_to=trelvohq%3A%2F%2Fauth", std::nullopt, std::move(body));
  if (!reply) return fail(reply.error());
  if (auto session = session_from_token_reply(*reply, trimmed)) return SignUpOutcome{std::move(*session)};
  // The service accepted the sign-up without tokens: the address must be confirmed first.
  return SignUpOutcome{ConfirmationNeeded{}};
}

Status request_password_reset(const std::string& email) {
  Json body = Json::object();
  body["email"] = trim_unicode(email);
  auto reply = api_post("/auth/v1/recover", std::nullopt, std::move(body));
  if (!reply) return fail(reply.error());
  return {};
}

Status resend_confirmation(const std::string& email) {
  Json body = Json::object();
  body["type"] = "signup";
  body["email"] = trim_unicode(email);
  auto reply = api_post("/auth/v1/resend?redirect_to=trelvohq%3A%2F%2Fauth", std::nullopt, std::move(body));
  if (!reply) return fail(reply.error());
  return {};
}

}  // namespace trelvo
