/*
 * Runs the account work that needs the network: signing in and up, mail requests, loading account
 * data, and starting and ending a tunnel session. A successful sign-in leads to load_account_data,
 * which refreshes the session, fetches the server list and the links, and packs them into one
 * message that the job posts through its JobSender. Failures are posted too, so the receiver
 * learns how a job ended; end_session_job has no sender and reports nothing.
 */
#include "account/jobs.h"

#include <sodium.h>

#include <system_error>
#include <thread>

#include "account/link.h"
#include "account/service.h"
#include "account/session.h"
#include "core/log.h"
#include "core/thread.h"

namespace trelvo {

namespace {

constexpr const char* kNoServerList = "Our server list isn't available right now. Try again in a minute.";

// The `value` of the first row of an app_config reply, if it has that shape.
const Json* first_row_value(const Json& reply) {
  // A query that matches no row may give an empty array, hence the check before reply[0]. The
  // returned pointer points into reply, so it is valid only while the caller keeps that reply.
  if (!reply.is_array() || reply.empty() || !reply[0].is_object()) return nullptr;
  auto it = reply[0].find("value");
  return it == reply[0].end() ? nullptr : &*it;
}

// sodium_memzero is not optimised away as a plain overwrite might be. It has to run before
// clear(), which sets the length to 0 and need not touch the bytes.
void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

Json Links::to_json() const { return Json{{"discord_url", discord_url}, {"site_url", site_url}}; }

Result<Links> Links::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"discord_url", "site_url"});
  if (!rec) return fail(rec.error());
  Links l;
  TRELVO_TRY(rec->optional("discord_url", l.discord_url));
  TRELVO_TRY(rec->optional("site_url", l.site_url));
  return l;
}

Result<Links> links_from_value(const Json& value) { return Links::from_json(value); }

Result<Network> fetch_network_config() {
  // No access token is passed, so the list can be asked for without a session.
  auto reply = api_get("/rest/v1/app_config?key=eq.network&select=value", std::nullopt);
  if (!reply) return fail(reply.error());
  const Json* value = first_row_value(*reply);
  if (!value) return fail(kNoServerList);
  auto network = network_from_value(*value);
  // The detail goes to the debug log, and the user gets the same sentence as for a missing row or
  // a list without relays. An error from api_get itself is passed on as it is.
  if (!network) {
    log_debug("Trelvo::account", "network row: {}", network.error().message);
    return fail(kNoServerList);
  }
  if (network->relays.empty()) return fail(kNoServerList);
  return std::move(*network);
}

Links fetch_links() {
  auto reply = api_get("/rest/v1/app_config?key=eq.links&select=value", std::nullopt);
  if (!reply) return {};
  const Json* value = first_row_value(*reply);
  if (!value) return {};
  return links_from_value(*value).value_or(Links{});
}

AccountMsg load_account_data(Auth session, bool signed_in_now) {
  // Only a refresh error that ends_session recognises stops the load; after another failure the
  // work goes on with the session as it stands. The decision is made on the message text, so
  // rewording a refresh error can change the outcome here.
  if (auto r = refresh_session_if_needed(session); !r && ends_session(r.error().message))
    return AccountMsg::SignInAgain{r.error().message};
  AccountData data;
  // A failed server list does not fail the sign-in: Loaded is still posted, with data.network left
  // at its default.
  if (auto network = fetch_network_config())
    data.network = std::move(*network);
  else
    log_warn("Trelvo::ui::user", "server list: {}", network.error().message);
  data.links = fetch_links();
  data.session = std::move(session);
  data.signed_in_now = signed_in_now;
  return AccountMsg::Loaded{std::move(data)};
}

namespace {

void finish_link(JobSender& tx, std::optional<Result<Auth>> taken) {
  // The outer optional is empty when the document held no usable sign-in; the inner Result carries
  // an error whose text is shown as it is.
  if (!taken) return post_account(tx, AccountMsg::Failed{kLinkDidNotWork});
  if (!taken->ok()) return post_account(tx, AccountMsg::Failed{taken->error().message});
  post_account(tx, load_account_data(std::move(**taken), true));
}

}  // namespace

void finish_link_sign_in_job(JobSender tx, Json link) {
  auto taken = login_from_pending(link);
  if (!taken || !taken->ok()) return finish_link(tx, std::move(taken));
  Auth& session = **taken;
  // Without an address there is nothing to compare with the one the mail went to, so the sign-in
  // ends here.
  if (session.email.empty()) {
    log_warn("Trelvo::account", "the service named no account for a sign-in link; it was dropped");
    return post_account(tx, AccountMsg::Failed{kLinkDidNotWork});
  }
  // link_asked_address gives nothing when no mail was noted or the note is over an hour old, so a
  // late link becomes a question as well. The note stays in place then; it is cleared only when
  // the link is taken at once.
  if (auto asked = link_asked_address(); !asked || !same_address(*asked, session.email))
    return post_account(tx, AccountMsg::LinkQuestion{std::move(session)});
  clear_link_asked();
  post_account(tx, load_account_data(std::move(session), true));
}

void load_account_data_job(JobSender tx, Auth session, bool signed_in_now) {
  post_account(tx, load_account_data(std::move(session), signed_in_now));
}

void password_reset_job(JobSender tx, std::string email) {
  // Otherwise the reply is not looked at, so that it tells nobody which addresses have accounts.
  if (auto r = request_password_reset(email); !r && r.error().message == kNoServiceConfigured)
    return post_account(tx, AccountMsg::Failed{kNoServiceConfigured});
  post_account(tx, AccountMsg::Notice{"If this email has an account, we sent a link to reset the password."});
}

void sign_up_job(JobSender tx, std::string email, std::string password, std::string first_name,
                 std::string last_name) {
  auto outcome = sign_up(email, password, first_name, last_name);
  // Wiped before the outcome is looked at, so the early returns below cannot skip it.
  wipe(password);
  if (!outcome) return post_account(tx, AccountMsg::Failed{outcome.error().message});
  if (std::holds_alternative<ConfirmationNeeded>(*outcome)) {
    // Noted before the message is posted, so that the address is already on disk when the
    // confirmation link comes back.
    mark_link_asked(email);
    return post_account(tx, AccountMsg::ConfirmEmail{});
  }
  post_account(tx, load_account_data(std::get<Auth>(std::move(*outcome)), true));
}

void sign_in_job(JobSender tx, std::string email, std::string password) {
  auto session = sign_in_with_password(email, password);
  wipe(password);
  if (!session) return post_account(tx, AccountMsg::Failed{session.error().message});
  post_account(tx, load_account_data(std::move(*session), true));
}

void resend_confirmation_job(JobSender tx, std::string email) {
  auto r = resend_confirmation(email);
  if (!r) return post_account(tx, AccountMsg::Failed{r.error().message});
  // Renews the time in the note, so the hour for taking the link at once starts again. A failed
  // resend returns earlier and leaves the previous note as it was.
  mark_link_asked(email);
  post_account(tx, AccountMsg::Notice{"We sent it again."});
}

void start_session_job(JobSender tx, Auth session, Network network, SessionWait wait) {
  // The session travels back with the outcome, on failure too, so the receiver gets the object
  // this job worked with.
  auto outcome = start_session(session, network, wait);
  post_account(tx, AccountMsg::SessionStarted{std::move(session), std::move(outcome)});
}

void end_session_job(Auth session) { end_session(session); }

bool spawn_job(std::function<void()> body) {
  try {
    // If the thread cannot start, the body does not run and posts no message, so the caller has to
    // act on false itself.
    start_named_thread("account-job", std::move(body)).detach();
    return true;
  } catch (const std::system_error& e) {
    log_error("Trelvo::account", "could not start a job thread: {}", e.what());
    return false;
  }
}

}  // namespace trelvo
