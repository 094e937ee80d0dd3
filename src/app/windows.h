// Windows as the core sees them: labels, popout placement and the window host
// that the shell installs once it exists.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halm::windows {

struct Monitor {
  std::uint32_t width = 0;   // physical pixels
  std::uint32_t height = 0;
  std::int32_t x = 0;        // physical top-left corner
  std::int32_t y = 0;
  double scale = 1.0;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Placement {
  double width = 0;   // logical pixels
  double height = 0;
  std::optional<Point> position;  // physical pixels
};

// "popout-" followed by anything (the bare prefix counts).
bool is_popout_id(std::string_view label);
// "mcpapp-" followed by anything.
bool is_mcpapp_label(std::string_view label);
// Windows that show the app's own page and get the bridge.
bool is_app_window_label(std::string_view label);

// What a web view asks permission for.
enum class PermissionKind { AudioCapture, VideoCapture, DisplayCapture, Other };
// Microphone capture only for "main" while it shows the app's own origin;
// cameras, screen capture and every other window's requests are denied.
bool grant_permission(std::string_view label, std::string_view origin, std::string_view app_origin, PermissionKind kind);

// Size of a popout on its monitor (fit_popout): the request is raised to at
// least 1, then to the lower bound, then cut to the upper bound.
std::pair<double, double> fit_popout_dims(const Monitor& m, double width, double height);
// Top-left corner that centres a logical size on the monitor, rounding half
// away from zero and saturating to i32 (NaN counts as 0).
Point centre_on(const Monitor& m, double width, double height);
// The monitor under the cursor (its full rectangle, left and top edges
// inclusive), else the first one; nullptr without monitors.
const Monitor* monitor_under(const std::vector<Monitor>& monitors, std::optional<std::pair<double, double>> cursor);
// Placement of a new popout near the cursor (fit_popout_size).
Placement fit_popout_size_on(const std::vector<Monitor>& monitors, std::optional<std::pair<double, double>> cursor,
                             double width, double height);

// The window features a page asked for with a new window (logical pixels;
// what it left out is none).
struct PopupRequest {
  std::optional<int> x, y, width, height;
};
struct PopupGeometry {
  int width = 0, height = 0;  // logical pixels
  std::optional<Point> position;  // logical pixels; none: the window manager places it
};
// Where a page's new window opens: its requested size (else the default),
// at least 100 by 100 and at most its monitor's size; a requested position is
// kept on that monitor (the one holding the requested point, else the first),
// so the whole window stays on the screen.
PopupGeometry popup_geometry(const std::vector<Monitor>& monitors, const PopupRequest& request, int default_width,
                             int default_height);

// The host part of a URL, or the text unchanged.
std::string url_host(std::string_view text);

// What a window built through WindowHost::build_window shows and may reach.
enum class WindowKind {
  // The app's own page with the command bridge, on the main web context.
  // Only labels that may carry the bridge ("main", "popout-…") get it.
  App,
  // A page on the main web context without the bridge (sign-in pages, remote
  // documents the app frames itself): cookies and storage are the main
  // window's.
  Plain,
  // Untrusted content: its own ephemeral web context (no storage shared with
  // any other window), no bridge and no script message handler, only the
  // "mcpapp" scheme, serving this window's label alone; no new windows,
  // downloads, permissions, drops or developer tools.
  Isolated,
};

// One navigation a window is about to make.
struct NavigationRequest {
  std::string url;
  bool new_window = false;  // a link or script asked for a new window
};

struct WindowBuild {
  std::string label;  // 1 to 128 bytes of ASCII letters, digits, "-", "_" (and ":" "/" outside Isolated)
  std::string url;
  std::string title;
  double width = 800;  // inner size, logical pixels
  double height = 600;
  std::optional<std::pair<double, double>> min_size;
  bool visible = true;
  bool focus = true;  // the window and its web view take the focus when shown
  std::vector<std::string> init_scripts;  // run in the top document before its own scripts
  WindowKind kind = WindowKind::App;
  std::optional<std::string> user_agent;
  // Called on the main thread for every navigation (and every new-window
  // request); false refuses it. Without a hook Isolated windows keep to their
  // own "mcpapp" label and the others navigate freely; new-window requests
  // are always refused when the hook does not allow them.
  std::function<bool(const NavigationRequest&)> navigation;
  // Called on the main thread once the window is gone.
  std::function<void(const std::string& label)> on_destroyed;
  // Called on the main thread with the address of every navigation of the
  // window's top document as it starts, and again for each server redirect.
  // Frames inside the page never reach it (an embedded provider widget is no
  // step of the page's own journey).
  std::function<void(const std::string& url)> page_navigation;
  // Plain windows only: window.open and target=_blank to an http(s) address
  // (or a blank page the opener fills) open a related child window, so the
  // opener keeps its handle, as popup-based sign-in needs. A child is Plain
  // too (no bridge, the same cookies), navigates only to http(s), may open
  // children of its own, and closes with its parent. The navigation hook
  // still has to allow each new-window request.
  bool popups = false;
  // Centred on the screen rather than placed by the window manager.
  bool centred = false;
};

// The shell's rule for window labels; `isolated` is the stricter form.
bool valid_window_label(std::string_view label, bool isolated);

// The shell's side of the window commands. Every call is safe from any
// thread: work runs on the main thread (directly when already there).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::vector<std::string> labels() = 0;
  virtual bool exists(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_visible(const std::string& label) = 0;
  virtual std::expected<std::string, std::string> native_handle(const std::string& label) = 0;
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor(const std::string& label) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<std::pair<double, double>> cursor_position() = 0;
  virtual void set_size(const std::string& label, double width, double height) = 0;
  virtual void set_position(const std::string& label, Point p) = 0;
  virtual void show(const std::string& label) = 0;
  virtual std::expected<void, std::string> focus(const std::string& label) = 0;
  virtual std::expected<bool, std::string> has_focus(const std::string& label) = 0;
  virtual std::expected<void, std::string> close(const std::string& label) = 0;
  // Builds and registers a window; the error says why not (label taken or not
  // acceptable, URL refused, ...). Nothing is left behind on failure.
  virtual std::expected<void, std::string> build_window(WindowBuild spec) = 0;
  // Queues fn on the main loop; false when the loop refuses it.
  virtual bool post_to_main(std::function<void()> fn) = 0;
};

// The application handle: set once by the set-up hook. Later calls are refused
// (false) and keep the first host.
bool set_host(WindowHost* host);
WindowHost* host();

// fit_popout_size with the host's monitors and cursor.
Placement fit_popout_size(WindowHost& host, double width, double height);
// True when no window reports keyboard focus (the program is in the background).
bool probe_all_windows(WindowHost& host);

// Replaces this process with a fresh copy of the program (same argv). The lock
// file is close-on-exec, so the new image takes the lock without racing us.
[[noreturn]] void restart_program();
// Remembers argv for restart_program; main calls it first thing.
void remember_argv(int argc, char** argv);

}  // namespace halm::windows
