#pragma once
#include <string_view>

namespace trelvo {

// The message box of start-up: the text on standard error and in the log, and a dialog
// titled "Trelvo" through zenity when a display is present and zenity is installed.
// A root process shows the dialog as the user who elevated it, never as root. Returns when
// the dialog has been closed (at once without one).
void show_info_box(std::string_view text);

// The text as a line on standard error, only when that is a terminal: a mode started by
// hand says where its report went, one started by the window or a script stays quiet.
void say_on_terminal(std::string_view text);

}  // namespace trelvo
