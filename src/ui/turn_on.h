#pragma once
// Turn ON in the window, in the order it happens: the click starts the session job; its answer
// builds the Connect and hands it to the engine link.
#include <vector>

#include "account/messages.h"
#include "catalog/catalog.h"
#include "ui/app.h"

namespace trelvo {

inline constexpr const char* kServerListMissing = "Our server list isn't loaded yet. Try again in a moment.";
inline constexpr const char* kPasswordToast = "The system will ask for your password.";
inline constexpr const char* kGameMissing =
    "The selected game is no longer in the game list, so the connection was not started. Pick a game and "
    "turn on again.";

// Starts the session job; its answer comes back through the job pump to connect_with_session.
void turn_on(App& app);
// The session job's answer: shows its error, or saves the choice and sends the Connect.
void connect_with_session(App& app, AccountMsg::SessionStarted& m);
// Each frame: the password toast while the system's prompt for the network helper is open.
void follow_prompt(App& app);
// Each frame: a banner from before this Turn ON goes once its session is Active or Off again.
void drop_earlier_banner(App& app);
// The Connect for the game: the chosen region's relays, the routes and the user's limits.
Cmd::Connect connect_command(const App& app, const Game& game, std::vector<GameRoute> routes);

}  // namespace trelvo
