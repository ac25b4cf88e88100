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
// Signs in, in a job, as the account of a link the user said Yes to; the form waits meanwhile.
void accept_link_account(App& app, Auth session);

}  // namespace trelvo
