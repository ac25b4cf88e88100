// Applies the results that job threads posted; the account form's part of them.
#include "access/network.h"
#include "account/auth.h"
#include "ui/pages.h"
#include "ui/widgets.h"

namespace trelvo {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void leave_check_email(App& app) {
  if (app.auth_screen == 2) app.auth_screen = 0;
}

void apply(App& app, AccountMsg msg) {
  std::visit(Overload{
                 [&](AccountMsg::Loaded& m) {
                   app.jobs_in_flight.erase("load");
                   app.jobs_in_flight.erase("link");
                   leave_check_email(app);
                   app.busy = false;
                   save_session(m.data.session);
                   if (m.data.signed_in_now) {
                     wipe_secret(app.password);
                     app.form_error.reset();
                     app.notice.reset();
                     app.page = 0;
                   }
                   app.session = m.data.session;
                   if (!m.data.links.discord_url.empty() || !m.data.links.site_url.empty()) app.links = m.data.links;
                   if (m.data.network) {
                     save_network(*m.data.network);
                     app.network = std::move(m.data.network);
                   }
                 },
                 [&](AccountMsg::SignInAgain& m) {
                   app.jobs_in_flight.erase("load");
                   app.busy = false;
                   delete_session();
                   app.session.reset();
                   app.form_error = m.text;
                 },
                 [&](AccountMsg::Failed& m) {
                   app.jobs_in_flight.erase("link");
                   leave_check_email(app);
                   app.busy = false;
                   app.form_error = m.text;
                 },
                 [&](AccountMsg::Notice& m) {
                   app.busy = false;
                   app.form_error.reset();
                   app.notice = m.text;
                 },
                 [&](AccountMsg::ConfirmEmail&) {
                   app.busy = false;
                   app.form_error.reset();
                   app.notice.reset();
                   wipe_secret(app.password);
                   wipe_secret(app.confirm_password);
                   app.confirm_sent_at = std::chrono::steady_clock::now();
                   app.auth_screen = 2;
                 },
                 [&](AccountMsg::SessionStarted&) {},
             },
             msg.value);
}

}  // namespace

void pump_job_results(App& app) {
  while (auto msg = app.jobs_rx.try_recv()) {
    if (auto* account = std::get_if<UiMsg::Account>(&msg->value)) apply(app, std::move(*account));
  }
}

}  // namespace trelvo
