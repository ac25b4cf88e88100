#pragma once
// Steps of the per-frame logic that tests drive one at a time.
#include "ui/app.h"

namespace trelvo {

// While quitting: closes the window once the engine and the helper are gone, or after 15 s.
// True once the window was told to close.
bool quit_step(App& app, WindowControl& w);
// Turns the match servers of live traffic into routes of the selected game and region.
void learn_routes(App& app);
// Sends the routes learned while a session was on its way once it is Active.
void send_learned_routes(App& app);
// Signs in with a sign-in link the window has read, in a job; the form waits meanwhile.
void take_sign_in_link(App& app, Json link);

}  // namespace trelvo
