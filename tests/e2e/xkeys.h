// Real key presses through the X server (XTest), kept apart from the test
// sources because Xlib's macros clash with GoogleTest's names.
#pragma once

#include <string>
#include <vector>

namespace halm::testing {
// Presses the modifiers, taps the key, releases the modifiers; keysym names ("Control_L", "z").
bool press_chord(const std::string& display, const std::vector<std::string>& modifiers, const std::string& key);
// Gives the keyboard focus to the top-level window titled `title` and taps the
// key in it; false when no such window is shown (there is no window manager
// under the private X server to do the focusing).
bool press_in_window(const std::string& display, const std::string& title, const std::string& key);
// Gives the keyboard focus to the top-level window titled `title` and types
// the printable ASCII text into it, key by key; false when no such window is shown.
bool type_in_window(const std::string& display, const std::string& title, const std::string& text);
// How many pop-up menus are shown (tooltips are not counted); -1 without a display.
int shown_menus(const std::string& display);
// Moves the pointer to the screen point and clicks the button (1 left, 3 right).
bool click_at(const std::string& display, int x, int y, unsigned button);
}
