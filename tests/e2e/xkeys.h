// Real key presses through the X server (XTest), kept apart from the test
// sources because Xlib's macros clash with GoogleTest's names.
#pragma once

#include <string>
#include <vector>

namespace halm::testing {
// Presses the modifiers, taps the key, releases the modifiers; keysym names ("Control_L", "z").
bool press_chord(const std::string& display, const std::vector<std::string>& modifiers, const std::string& key);
}
