/*
 * Drives an X display from outside the program under test and reads back what it shows. Keys,
 * motion and clicks go in through XTest, while titles, geometry, stacking, focus and menus are
 * read with plain Xlib queries. Each function opens its own connection and closes it before
 * returning; only the covering window keeps one for the life of its object. Functions that take a
 * title share one tree search, and choosing in a dialog is built from the typing and key
 * functions. Some queries swap Xlib's error handler, which is process-wide, so they must not
 * overlap with other Xlib work in the process.
 */
#include "e2e/xkeys.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace halm::testing {

// The keys go to whatever has the focus. Modifiers are released in reverse order: {"Control_L",
// "Shift_L"} with "s" gives Control down, Shift down, s down, s up, Shift up, Control up. Names
// must be ones XStringToKeysym knows, and false means only that the display did not open.
bool press_chord(const std::string& display, const std::vector<std::string>& modifiers, const std::string& key) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  auto code = [d](const std::string& name) { return XKeysymToKeycode(d, XStringToKeysym(name.c_str())); };
  for (const auto& m : modifiers) XTestFakeKeyEvent(d, code(m), True, CurrentTime);
  XTestFakeKeyEvent(d, code(key), True, CurrentTime);
  XTestFakeKeyEvent(d, code(key), False, CurrentTime);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(d, code(*it), False, CurrentTime);
  // Waits until the server has processed the events; the receiving program may still be handling
  // them.
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

namespace {

// The window's title: the UTF-8 _NET_WM_NAME when set (GTK keeps a title
// beyond Latin-1 only there; WM_NAME then holds compound text), else WM_NAME.
std::string title_of(Display* d, Window w) {
  std::string out;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  // The length counts 32-bit units, so at most 4096 bytes of the title are read. A missing
  // property is also Success, with nothing to copy, and falls through to WM_NAME.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
      data) {
    if (type == utf8 && format == 8) out.assign(reinterpret_cast<const char*>(data), items);
    XFree(data);
    if (!out.empty()) return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// The mapped window titled `title` at or below `w`; 0 when there is none.
Window find_titled(Display* d, Window w, const std::string& title) {
  // The match is exact and parents are tried before their children. A match that is not viewable
  // does not end the search: its children and later siblings are still tried.
  if (title_of(d, w) == title) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find_titled(d, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

// False covers both a display that did not open and a title that was not found.
bool press_in_window(const std::string& display, const std::string& title, const std::string& key) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const Window w = find_titled(d, DefaultRootWindow(d), title);
  if (w) {
    // XTest keys follow the input focus, so the focus has to move before the key is pressed.
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key.c_str()));
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return w != 0;
}

namespace {

// A pop-up menu says so in its window type; tooltips and the like do not.
bool is_menu(Display* d, Window w) {
  const Atom type_prop = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom popup = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  const Atom dropdown = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool menu = false;
  if (XGetWindowProperty(d, w, type_prop, 0, 16, False, XA_ATOM, &type, &format, &items, &after, &data) == Success &&
      data) {
    // Xlib hands back format 32 items as C longs, whatever their size on the wire, which is why
    // the data can be read as Atoms. The property is a list, and one menu type in it is enough.
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < items; ++i) menu = menu || atoms[i] == popup || atoms[i] == dropdown;
    XFree(data);
  }
  return menu;
}

// A window may close between the listing and the reading of its attributes
// (a tooltip, a menu going away); Xlib's default handler would end the test
// program over that BadWindow, so such a window is simply not counted.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Looks only at direct children of the root. Returns -1 when the display does not open, which
// keeps that apart from 0 for no menus.
int shown_menus(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return -1;
  auto* previous = XSetErrorHandler(ignore_x_error);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  int shown = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && is_menu(d, children[i])) ++shown;
    }
    if (children) XFree(children);
  }
  // Collects any outstanding errors while the ignoring handler is still installed.
  XSync(d, False);
  XCloseDisplay(d);
  XSetErrorHandler(previous);
  return shown;
}

// The position is in root coordinates, and -1 means the screen the pointer is already on. X
// numbers the left button 1 and the right one 3.
bool click_at(const std::string& display, int x, int y, unsigned button) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

namespace {

// The child of the root that holds `w` (the top-level window, without a window manager).
Window top_level_of(Display* d, Window w) {
  const Window root_window = DefaultRootWindow(d);
  // The focus can be None or PointerRoot, which are not real windows; both give 0, as does the
  // root itself.
  while (w && w != root_window && w != PointerRoot) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    // The child list is not needed here, but XQueryTree allocates it and the caller must free it.
    if (children) XFree(children);
    if (parent == root_window) return w;
    w = parent;
  }
  return 0;
}

}  // namespace

std::string topmost_title(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return "";
  auto* previous = XSetErrorHandler(ignore_x_error);
  std::string title;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  // Children come bottom first: walk from the top down to the first shown window with a title.
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    // With n = 3 this visits 2, 1, 0, and with n = 0 nothing. Untitled windows are passed over.
    for (unsigned int i = n; i-- > 0 && title.empty();) {
      XWindowAttributes a;
      // Override-redirect windows, such as menus and tooltips, do not count as the topmost window.
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && !a.override_redirect)
        title = title_of(d, children[i]);
    }
    if (children) XFree(children);
  }
  XSync(d, False);
  XCloseDisplay(d);
  XSetErrorHandler(previous);
  return title;
}

std::string focused_title(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return "";
  auto* previous = XSetErrorHandler(ignore_x_error);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // The focus may sit on a nested window, so the title is taken from its top-level ancestor.
  const Window top = top_level_of(d, focus);
  std::string title = top ? title_of(d, top) : "";
  XSync(d, False);
  XCloseDisplay(d);
  XSetErrorHandler(previous);
  return title;
}

// Gives x, y, width, height, or four times -1 when the display or the window is not there.
std::vector<int> window_geometry(const std::string& display, const std::string& title) {
  std::vector<int> out = {-1, -1, -1, -1};
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  auto* previous = XSetErrorHandler(ignore_x_error);
  if (const Window w = find_titled(d, DefaultRootWindow(d), title)) {
    XWindowAttributes a;
    Window child = 0;
    int x = 0, y = 0;
    // The attributes' own x and y are relative to the parent. Translating the window's origin
    // gives root coordinates: at 5,20 inside a parent at 100,100 it is 105,120.
    if (XGetWindowAttributes(d, w, &a) && XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child))
      out = {x, y, a.width, a.height};
  }
  XSync(d, False);
  XCloseDisplay(d);
  XSetErrorHandler(previous);
  return out;
}

CoveringWindow::CoveringWindow(const std::string& display, const std::string& title) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  const int screen = DefaultScreen(d);
  // A flat red that no part of the app paints over a whole screen.
  XColor red{};
  red.red = 0xd000;
  red.green = 0x2000;
  red.blue = 0x2000;
  red.flags = DoRed | DoGreen | DoBlue;
  // Fills in red.pixel with the closest colour the colormap can give, so it must come before the
  // window is created.
  XAllocColor(d, DefaultColormap(d, screen), &red);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen),
                                       0, 0, red.pixel);
  XStoreName(d, w, title.c_str());
  XMapRaised(d, w);
  XSync(d, False);
  // Focus goes to a viewable window only: wait for the map to be done.
  for (int i = 0; i < 200; ++i) {
    XWindowAttributes a;
    // Focusing a window that is not viewable is a BadMatch error. Each pass is a round trip to the
    // server, with no sleep between.
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) break;
    XSync(d, False);
  }
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  // The connection stays open because the server destroys a client's windows when it closes.
  display_ = d;
  window_ = w;
}

CoveringWindow::~CoveringWindow() {
  if (!display_) return;
  auto* d = static_cast<Display*>(display_);
  XDestroyWindow(d, static_cast<Window>(window_));
  XCloseDisplay(d);
}

// Empty text types nothing but still focuses the window and reports whether it was found, which
// choose_in_dialog uses as its probe.
bool type_in_window(const std::string& display, const std::string& title, const std::string& text) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const Window w = find_titled(d, DefaultRootWindow(d), title);
  if (w) {
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    const KeyCode shift = XKeysymToKeycode(d, XStringToKeysym("Shift_L"));
    for (unsigned char ch : text) {
      // Printable ASCII keysyms are the characters' own codes.
      const KeySym sym = ch;
      const KeyCode code = XKeysymToKeycode(d, sym);
      // A character with no key in the current layout is skipped, and the result is still true.
      if (!code) continue;
      // Level 0 is what the key gives without Shift. For "A" it is "a", so Shift is held; for "a"
      // it matches and Shift is left alone.
      const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
      if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
  XCloseDisplay(d);
  return w != 0;
}

// The path must be absolute, since its first character is dropped and typed separately:
// "/tmp/a.zip" goes in as "/" and then "tmp/a.zip".
bool choose_in_dialog(const std::string& display, const std::string& title, const std::string& path) {
  bool shown = false;
  // Up to 100 tries, 100 ms apart, so a dialog gets about ten seconds to appear.
  for (int i = 0; i < 100 && !shown; ++i) {
    shown = type_in_window(display, title, "");
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!shown) return false;
  // "/" opens the dialog's location field; the rest of the path goes in once it is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  type_in_window(display, title, "/");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  type_in_window(display, title, path.substr(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // True means the dialog was still found for the Return key, not that it accepted the path.
  return press_in_window(display, title, "Return");
}

}  // namespace halm::testing
