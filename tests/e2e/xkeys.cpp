#include "e2e/xkeys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace halm::testing {

bool press_chord(const std::string& display, const std::vector<std::string>& modifiers, const std::string& key) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  auto code = [d](const std::string& name) { return XKeysymToKeycode(d, XStringToKeysym(name.c_str())); };
  for (const auto& m : modifiers) XTestFakeKeyEvent(d, code(m), True, CurrentTime);
  XTestFakeKeyEvent(d, code(key), True, CurrentTime);
  XTestFakeKeyEvent(d, code(key), False, CurrentTime);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(d, code(*it), False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace halm::testing
