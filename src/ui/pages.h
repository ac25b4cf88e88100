#pragma once
// What the two panels hold.
#include <imgui.h>

#include <optional>
#include <string>

#include "ui/app.h"

namespace trelvo {

void draw_sidebar(App& app);
void draw_central_panel(App& app);
// The signed-out screens; carries out what the user asked for there after drawing.
void draw_signed_out(App& app);

// What the user asked for on the signed-out screens in one frame.
struct Requests {
  bool switch_screen = false, resend = false, submit = false, forgot = false, link_yes = false, link_no = false;
};
// Carries the requests out after drawing, in the order switch, resend, forgot, submit.
void carry_out(App& app, const Requests& rq);
// Ends the session: the service is told, the stored sign-in is deleted, the secrets wiped.
void log_out(App& app);
// The service no longer takes this sign-in (expired, revoked, blocked): it is forgotten here,
// and the sign-in screen shows why.
void session_ended(App& app, const std::string& why);
// The three pages of a signed-in user.
void draw_home_page(App& app);
// The bottom edge of Home's lower cards in this frame; the frame clears it before the panels.
std::optional<float>& home_cards_bottom();
// Where the toast's box ends: 24 pt above the window's bottom edge, unless the lower cards'
// bottom border would run through or just under it; then inside the cards, clear of that border.
float toast_bottom(float window_height, float toast_height, std::optional<float> cards_bottom);
// The toast's box with its text, placed as above, over everything drawn before it.
void draw_toast_box(const std::string& text, ImVec2 display, std::optional<float> cards_bottom);
void draw_settings_page(App& app);
void draw_support_page(App& app);
// Applies every waiting job result (once per frame).
void pump_job_results(App& app);

}  // namespace trelvo
