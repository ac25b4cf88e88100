#pragma once
// Keyboard use of the window: arrows move the focus within a panel, Tab between the sidebar
// and the page, Space and Enter press the focused item, Escape closes what pops up.

namespace trelvo {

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
