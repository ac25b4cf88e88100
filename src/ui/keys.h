#pragma once
// Keyboard use of the window: arrows move the focus within a panel, Tab between the sidebar
// and the page, Space and Enter press the focused item, Escape closes what pops up.

#include <imgui.h>

#include <vector>

namespace trelvo {

// A key going down or up (a window-system key code the toolkit's key state is indexed by), a
// typed character and a mouse button going down or up, queued by the window's callbacks in the
// order the events come.
void queue_key_event(int key, bool down);
void queue_char_event(unsigned codepoint);
void queue_button_event(int button, bool down, ImVec2 pointer);
// Before the frame: gives the toolkit the queued events up to the first of these, and the
// rest wait for the next frame:
// - a press after a key let go, so that two strokes never merge into one long press (the
//   toolkit sees a press only where a key state goes from up to down, and Space and Enter
//   press alike);
// - a character after a key pressed: a text field takes a frame's characters before its keys;
// - a click after a key pressed or a character, and a key or character after a click: a text
//   field takes a frame's click before its typing, and a click elsewhere drops the typing.
// A key pressed and let go within what is taken is held down for this frame: the keys
// returned, to release after it.
std::vector<int> hold_quick_keys();
void release_held_keys(const std::vector<int>& held);
// After the backend's new frame, which sets the buttons and the pointer as they are now: each
// button as the events taken left it, held down for this frame when pressed in them, or as it
// was before the events that wait; the pointer where the last button taken had it, or where
// the first that waits will have it.
void hold_queued_buttons();
// Key events wait for a frame of their own.
bool key_events_waiting();

// Between the backend's new frame and the toolkit's: Enter then presses as Space does.
void enter_presses_like_space();

enum class Panel { Stay, Sidebar, Central };
struct PanelFocus {
  Panel panel = Panel::Stay;  // the panel to give the keyboard to this frame
  bool show_item = false;     // and to show its focused item (Tab moved there)
};
// Before the panels begin: the keyboard stays with the sidebar, the page or the All games list,
// and comes back to the page from wherever the pointer took it.
PanelFocus panel_focus(bool signed_in);
// Right after that panel's Begin.
void take_keyboard(const PanelFocus& f);

// Right after a scrolling child's Begin: keyboard focus that reaches the child from its
// window goes on into the child's items, so Space presses them rather than the child.
void keyboard_into_child();

bool escape_pressed();

}  // namespace trelvo
