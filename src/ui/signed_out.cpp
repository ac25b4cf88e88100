// The signed-out screens: sign in, create an account, and "Check your email".
#include <imgui.h>

#include <cmath>

#include "account/jobs.h"
#include "brand/art.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ui/logic.h"
#include "ui/pages.h"
#include "ui/sign_in.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace trelvo {
namespace {

// Rounds to the nearest 1/32 of a unit, so 10.02 becomes 10.03125.
float snap(float v) { return std::round(v * 32) / 32; }

void header(App& app, bool create) {
  float s = create ? 52 : 72;
  float width = ImGui::GetContentRegionAvail().x;
  ImVec2 top = ImGui::GetCursorScreenPos();
  ImVec2 a(top.x + (width - s) / 2, top.y), c(a.x + s / 2, a.y + s / 2);
  ImGui::Dummy(ImVec2(width, s));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The glow is ten circles laid over each other from the largest to the smallest, so it grows
  // stronger towards the centre. All four colour channels are scaled by the same k. For s = 72 the
  // first circle has radius 56.24 and alpha 1, the last has radius 32.84 and alpha 20.
  for (int i = 0; i < 10; ++i) {
    double t = i / 10.0, k = (t * t + 0.05) * 0.09;
    auto byte = [&](double v) { return static_cast<std::uint8_t>(std::clamp(v * k + 0.5, 0.0, 255.0)); };
    dl->AddCircleFilled(c, static_cast<float>((1 - t) * 26 + 0.42 * s), to_imgui({byte(79), byte(216), byte(255), byte(255)}), 48);
  }
  dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tile_texture(app.art))), a, ImVec2(a.x + s, a.y + s));
  // The toolkit adds the item spacing after each item, so taking it off here makes the cursor move
  // down by 8 whatever the style says.
  ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
  float title = create ? 24 : 30;
  ImVec2 ts = brand_title_size(Family::Rx700, title);
  ImVec2 p = ImGui::GetCursorScreenPos();
  paint_brand_title(dl, ImVec2(p.x + (width - ts.x) / 2, p.y), Family::Rx700, title);
  ImGui::Dummy(ImVec2(width, ts.y));
  if (!create) {
    const char* tagline = "Built for ranked.";
    ImVec2 tl = text_size(tagline, Family::Proportional, 15);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (width - tl.x) / 2);
    label(tagline, Family::Proportional, 15, TEXT_MUTED);
    ImGui::Dummy(ImVec2(0, 22 - ImGui::GetStyle().ItemSpacing.y));
  } else {
    ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
  }
}

// A clickable label in a colour; returns whether it was clicked.
bool link_label(const char* text, Rgba colour) {
  // The hover test below asks about the last item submitted, so nothing may be drawn between the
  // label and that test. The click counts when the mouse button goes down.
  label(text, Family::Proportional, 13, colour);
  bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

void check_email_screen(App& app, Requests& rq) {
  label("Check your email", Family::Rx600, 18, TEXT);
  std::string email(trim_unicode(app.email));
  label_wrapped(fmt::format("We sent a confirmation link to {}. Click it, then come back and sign in.", email),
                Family::Proportional, 13.5f, TEXT_SOFT);
  label_wrapped("It can take a minute. Check your spam folder too.", Family::Proportional, 12.5f, TEXT_MUTED);
  if (app.notice) label_wrapped(*app.notice, Family::Proportional, 12, GREEN);
  if (app.form_error) label_wrapped(*app.form_error, Family::Proportional, 12, RED);
  float w = ImGui::GetContentRegionAvail().x;
  // From this screen, number 2, the switch leads to the sign-in screen, number 0; see carry_out.
  if (primary_button("I confirmed, sign in", true, w, 48, true)) rq.switch_screen = true;
  // Elapsed seconds are whole, so the button text runs from 60s down to 1s and the button is
  // enabled once a full 60 seconds have passed.
  long e = resend_elapsed_seconds(app.confirm_sent_at, std::chrono::steady_clock::now());
  bool wait = e < 60;
  std::string text = wait ? fmt::format("Send it again ({}s)", 60 - e) : std::string("Send it again");
  ImGui::PushID("resend");
  if (primary_button(text, false, w, 40, !wait && !app.busy)) rq.resend = true;
  ImGui::PopID();
}

// A sign-in link the window did not ask for: it names the account the service gave for it
// before anything changes.
void link_question_screen(App& app, Requests& rq) {
  // Needs link_question to be set, which draw_signed_out checks. The reference stays valid through
  // the drawing because only carry_out empties the optional, after the frame's widgets are done.
  const std::string& email = app.link_question->email;
  label("Sign in with this link?", Family::Rx600, 18, TEXT);
  label_wrapped(
      fmt::format("A sign-in link for {} was opened, but this window did not send a mail to that address.", email),
      Family::Proportional, 13.5f, TEXT_SOFT);
  label_wrapped(fmt::format("Do you want to sign in as {}?", email), Family::Proportional, 13.5f, TEXT);
  label_wrapped("If you did not open this link yourself, choose No.", Family::Proportional, 12.5f, TEXT_MUTED);
  const float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) / 2;
  ImGui::PushID("link_question");
  if (primary_button("Yes", true, half, 44, !app.busy)) rq.link_yes = true;
  ImGui::SameLine();
  // No stays enabled while a job is running, unlike Yes, so the question can still be declined.
  if (primary_button("No", false, half, 44, true)) rq.link_no = true;
  ImGui::PopID();
}

void account_form(App& app, bool create, Requests& rq) {
  bool error = app.form_error.has_value();
  label(create ? "Create your account" : "Sign in", Family::Rx600, 16, TEXT);
  bool enter = false;
  if (create) {
    // Two equal halves with the item spacing between them: in a 460-wide card with 24 of padding
    // on each side, 412 remains and each half is (412 - 8) / 2 = 202.
    float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) / 2;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("##first", ImVec2(half, font(Family::Proportional, 14)->FontSize + 24), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
    text_field("##first_name", app.first_name, "First name", false, error);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("##last", ImVec2(half, font(Family::Proportional, 14)->FontSize + 24), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
    text_field("##last_name", app.last_name, "Last name", false, error);
    ImGui::EndChild();
    ImGui::PopStyleVar();
  }
  // The |= always evaluates its right side, so each field is still drawn after an earlier one
  // reported Enter. A short-circuiting || would drop fields from that frame.
  enter |= text_field("##email", app.email, "Email", false, error).enter;
  enter |= text_field("##password", app.password, create ? "Password (8 characters or more)" : "Password", true, error).enter;
  if (create) {
    enter |= text_field("##confirm", app.confirm_password, "Confirm password", true, error).enter;
    ImGui::Checkbox("##consent", &app.consent);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    label("I am 16 or older and I agree to the Terms and Privacy Policy.", Family::Proportional, 12.5f, TEXT_SOFT);
  }
  // Enter doesn't pass through the button's enabled state, so carry_out tests busy and the empty
  // fields again before it submits.
  if (enter) rq.submit = true;
  // An error hides a notice when both are set.
  if (app.form_error) {
    label_wrapped(*app.form_error, Family::Proportional, 12, RED);
  } else if (app.notice) {
    label_wrapped(*app.notice, Family::Proportional, 12, GREEN);
  }
  // Spaces alone don't count as an email, but they do count as a password, which is used exactly
  // as typed.
  bool ready = !trim_unicode(app.email).empty() && !app.password.empty() && !app.busy;
  const char* submit = app.busy ? "Please wait…" : create ? "Create account" : "Sign in";
  if (primary_button(submit, true, ImGui::GetContentRegionAvail().x, 48, ready)) rq.submit = true;
  if (link_label(create ? "I already have an account" : "Create an account", ACCENT)) rq.switch_screen = true;
  if (!create) {
    const char* forgot = "Forgot password?";
    float fw = text_size(forgot, Family::Proportional, 13).x;
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - fw);
    if (link_label(forgot, TEXT_MUTED)) rq.forgot = true;
  }
}

// Runs the body through app.spawn when one is set, otherwise through spawn_job. On failure it
// clears busy and fills form_error, so a caller that sets busy must do it before this call;
// setting it afterwards would undo the reset and lock the form.
void start_job(App& app, std::function<void()> body) {
  // A thread that cannot start would leave the form waiting for ever.
  bool started = app.spawn ? app.spawn(std::move(body)) : spawn_job(std::move(body));
  if (!started) {
    log_error("Trelvo::ui::user", "could not start an account job");
    app.busy = false;
    app.form_error = std::string(kJobStartFailure);
  }
}

}  // namespace

// Applies one frame's requests to the App. An answer to the link question is handled alone and
// ends the call; otherwise the screen switch comes first, then resend, forgotten password and
// submit, each with its own conditions.
void carry_out(App& app, const Requests& rq) {
  if ((rq.link_yes || rq.link_no) && app.link_question) {
    Auth session = std::move(*app.link_question);
    // Moving the session out leaves the optional holding an emptied value, so it needs the reset
    // to take the question off the screen. This happens before the account is accepted.
    app.link_question.reset();
    // Yes wins if both answers are set. After No, the session is dropped when this function
    // returns.
    if (rq.link_yes) return accept_link_account(app, std::move(session));
    log_info("Trelvo::ui::user", "a sign-in link the window did not ask for was declined");
    return;
  }
  if (rq.switch_screen) {
    // Screen 0 goes to 1, while 1 and 2 both go back to 0. Old messages are cleared so they don't
    // show up on the other screen.
    app.auth_screen = app.auth_screen == 0 ? 1 : 0;
    app.form_error.reset();
    app.notice.reset();
  }
  std::string email(trim_unicode(app.email));
  if (rq.resend && !app.busy) {
    // The countdown starts at the click, not when the job reports back, so the button is locked
    // again from the next frame.
    app.confirm_sent_at = std::chrono::steady_clock::now();
    // The job gets its own copies of the sender and the address, because it may still be running
    // when the form's fields change.
    start_job(app, [tx = app.jobs_tx, email] { resend_confirmation_job(tx, email); });
  }
  if (rq.forgot) {
    app.form_error.reset();
    if (email.empty()) {
      app.form_error = "Type your email above first.";
    } else {
      start_job(app, [tx = app.jobs_tx, email] { password_reset_job(tx, email); });
    }
  }
  // Repeats the submit button's conditions, because a request made with Enter has not been held to
  // them.
  if (rq.submit && !app.busy && !email.empty() && !app.password.empty()) {
    app.form_error.reset();
    app.notice.reset();
    if (app.auth_screen != 1) {
      app.busy = true;
      start_job(app, [tx = app.jobs_tx, email, pw = app.password] { sign_in_job(tx, email, pw); });
      return;
    }
    // The local checks run before busy is set, so a failed check leaves the form usable and starts
    // no job.
    if (auto problem = sign_up_problem(app.first_name, app.last_name, email, app.password, app.confirm_password,
                                       app.consent)) {
      app.form_error = std::string(*problem);
      return;
    }
    app.busy = true;
    start_job(app, [tx = app.jobs_tx, email, pw = app.password, f = app.first_name, l = app.last_name] {
      sign_up_job(tx, email, pw, f, l);
    });
  }
}

// Draws one of the three screens in nested child windows and gathers the clicks in rq. The App's
// screen state is changed only at the end, so one frame never mixes two screens.
void draw_signed_out(App& app) {
  bool create = app.auth_screen == 1;
  Requests rq;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("##signed_out", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  ImVec2 origin = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();
  // Both edges are snapped and the size is their difference, so the far edges lie on the 1/32 grid
  // too. Snapping the size by itself wouldn't ensure that.
  float left = snap(origin.x), top = snap(origin.y), w = snap(origin.x + avail.x) - left, h = snap(origin.y + avail.y) - top;
  float cw = std::min(w, create ? 460.f : 400.f), ch = create ? 620.f : 600.f;
  // Centres the column when it fits: a height of 800 with a column of 600 leaves 100 above. In a
  // lower window it starts at the top and the outer child window scrolls.
  float ctop = h - ch > 0 ? top + (h - ch) / 2 : top;
  ImGui::SetCursorScreenPos(ImVec2(left + (w - cw) / 2, ctop));
  ImGui::BeginChild("##column", ImVec2(cw, ch), false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
  header(app, create);
  // The card's height follows its content, measured in the frame before.
  ImGuiStorage* store = ImGui::GetStateStorage();
  // The ID and the storage belong to the column window, so both are fetched before the card
  // begins. The first frame has no measured height and uses 300.
  ImGuiID key = ImGui::GetID("##card_height");
  float card_h = store->GetFloat(key, 300);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 24));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 16);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 10));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, imcol(PANEL));
  ImGui::PushStyleColor(ImGuiCol_Border, imcol(LINE));
  ImGui::BeginChild("##card", ImVec2(cw, card_h), true, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
  // A pending link question takes the place of whichever screen is selected.
  if (app.link_question) {
    link_question_screen(app, rq);
  } else if (app.auth_screen == 2) {
    check_email_screen(app, rq);
  } else {
    account_form(app, create, rq);
  }
  // The cursor stands one item spacing below the last item, so that spacing is taken off and the
  // bottom padding of 24 added: a cursor at 310 gives 310 - 10 + 24 = 324. This must be read
  // inside the card, while its spacing of 10 is still pushed.
  const float measured = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 24;
  store->SetFloat(key, measured);
  if (measured != card_h) app.window->request_repaint(0);  // the card's new height, at once
  ImGui::EndChild();
  // The counts must match the two colours and four style variables pushed for the card; the window
  // padding pushed first is popped last.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(4);
  ImGui::EndChild();
  ImGui::EndChild();
  ImGui::PopStyleVar();
  // Keeps frames coming twice a second without any input, so the resend countdown moves on and the
  // busy state is redrawn.
  if (app.auth_screen == 2 || app.busy) app.window->request_repaint(0.5);
  // Runs after all windows are ended and styles popped, because it can replace the state that the
  // drawing above has read.
  carry_out(app, rq);
}

}  // namespace trelvo
