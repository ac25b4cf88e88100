#pragma once
// The window's application object: everything the window shows or acts on, touched only by the
// GUI thread. This build holds what the frame, the title bar and the signed-out screens need;
// the pages join it as they are built.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "access/network.h"
#include "account/auth.h"
#include "account/messages.h"
#include "brand/art.h"
#include "brand/palette.h"
#include "core/channel.h"
#include "core/json.h"
#include "catalog/catalog.h"
#include "core/settings.h"
#include "discovery/snap.h"
#include "engine/engine_state.h"
#include "platform/file_watch.h"
#include "platform/sys.h"
#include "ui/direct_ping.h"
#include "ui/link_port.h"
#include "ui/tray.h"
#include "ui/window_control.h"

namespace trelvo {

using Instant = std::chrono::steady_clock::time_point;

struct Toast {
  std::string text;
  Instant set_at;
};

struct Manifest;

struct GameProcess {
  std::uint32_t pid = 0;
  std::string exe_name;
};

struct App {
  WindowControl* window = nullptr;  // the toolkit's window, set by the runner before the first frame
  // The monotonic clock; tests replace it.
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };

  // Engine
  std::unique_ptr<LinkPort> link;
  EngineState engine_state;
  DiscoverySnap discovery;
  bool elevated = false;
  DirectPing direct_ping;  // shared with the "direct-ping" thread

  // Catalog and selection
  Catalog catalog;
  std::string game;    // catalog game id, empty when the catalog has none
  std::string region;  // region id
  std::optional<GameProcess> game_process;
  std::uint32_t game_udp_endpoints = 0;
  ProcessLister processes;

  // Jobs
  Sender<UiMsg> jobs_tx;
  Receiver<UiMsg> jobs_rx;
  std::set<std::string> jobs_in_flight;
  // Starts a job thread; false when none could be started.
  std::function<bool(std::function<void()>)> spawn;
  // Bumped whenever the signed-in session ends: results of jobs started under an older
  // generation are dropped, so a late answer cannot sign the user back in or connect.
  std::uint64_t session_gen = 1;
  // Set by turn_on; cleared when the connect failed or the engine has left Off.
  bool connect_pending = false;
  std::optional<Instant> connect_sent;  // when Connect went to the engine
  Instant turn_on_at{};                 // when the last Turn ON was clicked
  std::uint64_t connects_at_send = 0;   // the engine's count of Connects taken up, then
  std::optional<Instant> prompt_since;  // when the elevation prompt was first seen open
  bool prompt_told = false;             // the password toast was shown for that prompt
  bool banner_from_earlier_try = false; // the banner was there when Turn ON was clicked
  // Routes learned while a session of that game (by name) was on its way.
  std::vector<GameRoute> learned_unsent;
  std::string learned_unsent_game;

  // Documents
  Settings settings;
  std::optional<Auth> session;
  std::optional<Network> network;
  Links links;

  // Messages on screen
  std::optional<std::string> banner;
  Rgba banner_color = AMBER;
  std::optional<Toast> toast;
  std::optional<std::string> form_error, notice, last_error;
  // The session of a sign-in link this window did not ask for, with the account the service
  // named for it, until the user answers.
  std::optional<Auth> link_question;
  std::string update_status;                        // the last update message, may be empty
  std::shared_ptr<const Manifest> update_manifest;  // a newer version found by the last check

  // Wakes a window that waits (hidden, or signed out and still) when a sign-in link arrives.
  std::unique_ptr<FileWatch> link_watch;

  // Notification-area icon: absent without one, and every tray step is skipped.
  std::optional<TrayState> tray;
  std::uint8_t tray_icon_variant = 255;  // the render_app_icon variant shown; 255: none yet

  // Quit
  std::optional<Instant> quit_started;

  // Timers of the frame logic
  Instant link_timer{}, load_timer{}, learn_timer{}, process_timer{};

  // Flags
  bool hidden = false;
  bool closing = false;
  bool busy = false;
  bool show_window = false;
  bool problem = false;
  bool connect_seen = false;
  std::uint8_t auth_screen = 0;
  std::uint8_t page = 0;
  std::optional<std::size_t> open_quick_fix;  // the Support page's open answer

  // View state
  ArtStore art;
  std::string email, password, confirm_password, first_name, last_name;
  bool consent = false;
  std::optional<Instant> confirm_sent_at;
  std::optional<std::string> test_toast;  // shown on the first frame (window tests)
};

// Builds the App: fonts, theme and text styles on the current toolkit context, the settings,
// the stored session, the recovery banner and the start page. A font that cannot be installed
// fails (the window cannot draw without it).
Result<std::unique_ptr<App>> new_app(const std::optional<std::string>& recovery_message,
                                     const std::optional<std::string>& start_page);
// The selection from the settings: the last game when the catalog has it, else its first
// game (empty when it has none); the last region when the catalog has it, else its first.
void select_from_settings(App& app);
// The catalog the window starts with: user-games.json as it stands, else an empty one.
Catalog start_catalog();
// After the window closed: the engine gets its last 10 s to remove routes and end.
void app_on_exit(App& app);

void set_toast(App& app, std::string text);
void save_settings(const App& app);

// The toolkit's two per-frame calls.
void app_logic(App& app);
void app_ui(App& app);

}  // namespace trelvo
