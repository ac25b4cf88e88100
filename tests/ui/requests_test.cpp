/*
 * Sends requests through carry_out and checks what they do to the form's busy flag, error line and
 * screen, and how many jobs start. The fixture puts a counter in place of app.spawn, so no job
 * body runs and no result arrives: busy stays set after a successful start. A test that sends
 * several requests carries that state from one step to the next.
 */
#include <gtest/gtest.h>

#include "ui/app.h"
#include "ui/pages.h"
#include "ui/sign_in.h"

namespace trelvo {
namespace {

// An App whose job threads are recorded, not run; `refuse` makes every start fail.
struct FormApp : ::testing::Test {
  App app;
  int started = 0;
  bool refuse = false;
  void SetUp() override {
    app.spawn = [this](std::function<void()>) {
      if (refuse) return false;
      ++started;
      return true;
    };
    // The spaces around the address must not keep a submit from starting its job.
    app.email = "  ana@example.com ";
    app.password = "password";
  }
  Requests submit() {
    Requests r;
    r.submit = true;
    return r;
  }
};

TEST_F(FormApp, SignInStartsOneJobAndWaits) {
  carry_out(app, submit());
  EXPECT_TRUE(app.busy);
  EXPECT_EQ(started, 1);
  carry_out(app, submit());  // busy: dropped
  EXPECT_EQ(started, 1);
}

TEST_F(FormApp, AJobThreadThatCannotStartClearsBusyAndSaysSo) {
  refuse = true;
  carry_out(app, submit());
  EXPECT_FALSE(app.busy);
  EXPECT_EQ(app.form_error, std::string(kJobStartFailure));
  app.auth_screen = 1;
  app.first_name = "Ana", app.last_name = "Lee", app.confirm_password = "password", app.consent = true;
  carry_out(app, submit());
  EXPECT_FALSE(app.busy);
  EXPECT_EQ(app.form_error, std::string(kJobStartFailure));
}

TEST_F(FormApp, LocalChecksStartNothing) {
  app.auth_screen = 1;
  // The other fields pass their checks, so the address is the one thing that stops the form.
  app.first_name = "Ana", app.last_name = "Lee", app.confirm_password = "password", app.consent = true;
  app.email = "ana@example";
  carry_out(app, submit());
  EXPECT_EQ(app.form_error, "That email address doesn't look right.");
  EXPECT_FALSE(app.busy);
  EXPECT_EQ(started, 0);
  app.email = "ana@example.com";
  // The earlier error has to be gone once the checks pass.
  carry_out(app, submit());
  EXPECT_FALSE(app.form_error.has_value());
  EXPECT_TRUE(app.busy);
  EXPECT_EQ(started, 1);
}

TEST_F(FormApp, ForgotPasswordNeedsAnAddressAlsoWhileBusy) {
  // Unlike submit and resend, a forgotten password is taken while busy is set.
  app.busy = true;
  app.email = "   ";
  Requests r;
  r.forgot = true;
  carry_out(app, r);
  EXPECT_EQ(app.form_error, "Type your email above first.");
  EXPECT_EQ(started, 0);
  app.email = "ana@example.com";
  carry_out(app, r);
  EXPECT_FALSE(app.form_error.has_value());
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(app.busy);
  // Resend waits while busy; switching clears both lines and leads to the sign-in form.
  Requests resend;
  resend.resend = true;
  carry_out(app, resend);
  EXPECT_EQ(started, 1);
  app.auth_screen = 2;
  app.notice = "We sent it again.";
  Requests sw;
  sw.switch_screen = true;
  carry_out(app, sw);
  EXPECT_EQ(app.auth_screen, 0);
  EXPECT_FALSE(app.notice.has_value());
}

}  // namespace
}  // namespace trelvo
