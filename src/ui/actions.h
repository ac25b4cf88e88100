#pragma once
// The App's operations that start background work or change the selection.
#include <functional>
#include <string>
#include <vector>

#include "ui/app.h"

namespace trelvo {

// The chosen region's name, or its id when the catalog has no such region.
std::string region_name(const App& app);
// Starts the account data load for that session unless one is in flight.
void spawn_load_job(App& app, Auth session);
// Starts a job whose result belongs to the current sign-in: the body posts into its own
// sender, and what it posts reaches the pump tagged with the generation of now.
bool spawn_session_job(App& app, std::function<void(JobSender)> body);
// Ends the current sign-in's jobs: what they still answer is dropped, and a connect job among
// them no longer counts as pending.
void drop_session_jobs(App& app);
// The picker's choice: first among the recent games, saved, and the region chosen for it.
void pick_game(App& app, const std::string& id);
void best_region_for_game(App& app);
std::vector<std::string> best_region_candidates(const std::vector<Region>& regions, const Game& game,
                                                const Network& network);
std::vector<std::string> valve_import_candidates(const std::vector<Game>& games);
const Game* find_game(const Catalog& catalog, const std::string& id);
Game* find_game(Catalog& catalog, const std::string& id);

}  // namespace trelvo
