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
// Chooses the file in the native open dialog titled `title` (waiting up to
// 10 s for it), as a user typing its absolute path would; false when no such dialog shows.
bool choose_in_dialog(const std::string& display, const std::string& title, const std::string& path);
// How many pop-up menus are shown (tooltips are not counted); -1 without a display.
int shown_menus(const std::string& display);
// Moves the pointer to the screen point and clicks the button (1 left, 3 right).
bool click_at(const std::string& display, int x, int y, unsigned button);
// The title of the topmost shown top-level window, "" when none has one.
std::string topmost_title(const std::string& display);
// The title of the top-level window holding the keyboard focus, "" when none.
std::string focused_title(const std::string& display);

// Where the shown top-level window titled `title` is on the screen and how
// large: {x, y, width, height}; all -1 when there is no such window.
std::vector<int> window_geometry(const std::string& display, const std::string& title);

// A plain window of another client laid over the whole screen, holding the
// keyboard focus, as another program's window would; gone with the object.
class CoveringWindow {
 public:
  CoveringWindow(const std::string& display, const std::string& title);
  ~CoveringWindow();
  CoveringWindow(const CoveringWindow&) = delete;
  CoveringWindow& operator=(const CoveringWindow&) = delete;
  bool ok() const { return display_ != nullptr; }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};
}
