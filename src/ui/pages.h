#pragma once
// What the two panels hold.
#include "ui/app.h"

namespace trelvo {

void draw_sidebar(App& app);
void draw_central_panel(App& app);
// The signed-out screens; carries out what the user asked for there after drawing.
void draw_signed_out(App& app);
// Ends the session: the service is told, the stored sign-in is deleted, the secrets wiped.
void log_out(App& app);
// The page area of a signed-in user until the pages join this build.
void draw_signed_in_placeholder(App& app);
// Applies every waiting job result (once per frame).
void pump_job_results(App& app);

}  // namespace trelvo
