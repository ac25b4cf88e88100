#pragma once
// The account jobs: each is the body of one new detached thread, gets copies of its
// inputs, posts exactly one message (the log-out job none) and ends.
#include <functional>
#include <string>

#include "access/network.h"
#include "account/auth.h"
#include "account/messages.h"
#include "account/tunnel_session.h"
#include "core/json.h"
#include "core/result.h"

namespace trelvo {

Result<Links> links_from_value(const Json& value);
// The relay network row; a network without relays is refused.
Result<Network> fetch_network_config();
// Empty links on any failure.
Links fetch_links();

// Loaded, or SignInAgain (with the sentence to show) when the session can no longer be refreshed.
AccountMsg load_account_data(Auth session, bool signed_in_now);

// A sign-in link the window read (and removed) already. Any web page can open a link: it is
// taken at once only when the service names the account the window's mail went to, and
// otherwise handed back as a LinkQuestion.
void finish_link_sign_in_job(JobSender tx, Json link);
void load_account_data_job(JobSender tx, Auth session, bool signed_in_now);
void password_reset_job(JobSender tx, std::string email);
void sign_up_job(JobSender tx, std::string email, std::string password, std::string first_name,
                 std::string last_name);
void sign_in_job(JobSender tx, std::string email, std::string password);
void resend_confirmation_job(JobSender tx, std::string email);
void start_session_job(JobSender tx, Auth session, Network network, SessionWait wait = {});
void end_session_job(Auth session);

// Runs `body` on a new detached thread; false when no thread could be started.
bool spawn_job(std::function<void()> body);

}  // namespace trelvo
