// What the shell's own files share: the window records, the main-loop helpers
// and the pieces each concern hands the others. Nothing outside src/shell
// includes this; the rest of the program speaks to the shell through shell.h
// and windows::WindowHost.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/windows.h"
#include "common/wire.h"
#include "shell/shell.h"

namespace halm::shell::detail {

// One open window. Owned by the state map; deleted when GTK destroys it.
struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string token;
  bool app = false;  // shows the app's own page and carries the bridge
  std::string home_url;  // the document it was opened on
  windows::WindowKind kind = windows::WindowKind::Plain;
  WebKitWebContext* own_ctx = nullptr;  // an isolated window's private context
  GtkWidget* overlay = nullptr;         // the main window: tab views lie over its page
  std::function<bool(const windows::NavigationRequest&)> navigation;
  std::function<void(const std::string&)> on_destroyed;
  std::function<void(const std::string&)> page_navigation;
  bool popups = false;                // window.open opens related child windows
  std::vector<std::string> children;  // labels of the popups it opened; they close with it
  unsigned popups_opened = 0;
};

struct State {
  Options opts;
  WebKitWebContext* ctx = nullptr;
  std::map<std::string, WindowRec*> windows;
  std::thread::id main_thread;
  bool gtk_ready = false;
  bool commands_open = false;                // set-up is done: calls from pages run
  std::vector<std::function<void()>> held;  // calls that came before, in their order
};
// The one shell state; touched on the main thread only.
State& S();

bool on_main();
// Runs fn on the main loop from any thread.
void post(std::function<void()> fn);

// Runs fn on the main loop and waits for its result (at once when already there).
template <class F>
auto on_main_wait(F fn) -> decltype(fn()) {
  if (on_main()) return fn();
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
  auto fut = task->get_future();
  post([task] { (*task)(); });
  return fut.get();
}

WindowRec* find(const std::string& label);

// Runs fn now once set-up is done, else when it is (main thread).
void when_commands_open(std::function<void()> fn);

// "halm://localhost" for "halm://localhost/x?y", empty when there is no authority.
std::string origin_of(const char* uri);
std::string current_origin(WindowRec* w);
void eval_js(WindowRec* w, const std::string& js);
// The same, telling `on_error` (on the main thread) when the view could not run it.
void eval_js(WindowRec* w, const std::string& js, std::function<void(const std::string& error)> on_error);

// ---- windows (windows.cpp)

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 800, height = 600, min_width = 0, min_height = 0;
  windows::WindowKind kind = windows::WindowKind::Plain;
  bool menu = false;
  bool automation = false;
  bool visible = true;
  bool focus = true;
  std::vector<std::string> init_scripts;
  std::optional<std::string> user_agent;
  std::function<bool(const windows::NavigationRequest&)> navigation;
  std::function<void(const std::string&)> on_destroyed;
  std::function<void(const std::string&)> page_navigation;
  bool popups = false;
  bool centred = false;
  // A popup's opener: the new view shares its web process and session, and
  // WebKit loads the popup's first page itself (url stays empty).
  WebKitWebView* related = nullptr;
};

// Builds, registers and shows a window; nullptr when the label is taken.
WindowRec* make_window(const WindowSpec& spec);
// The window showing this web view, if any.
WindowRec* find_by_view(WebKitWebView* view);
// The window host the core reaches windows through (installed by init).
void install_window_host();

// A related popup of `opener` (a web page's window.open): Plain, http(s) only,
// opening popups of its own; nullptr when the address or the label is refused.
WindowRec* make_popup(WebKitWebView* opener, const std::string& label, const char* uri);

// ---- tab views (tab_views.cpp)

// The tab-view host the core's browser commands reach (installed by init).
void install_tab_view_host();

// ---- quitting (quit.cpp)

// Quits once the main window's page has flushed its edits, or after 5 s;
// `why` names the request in the host log. Asked again meanwhile, it waits on.
void quit_after_flush(std::string_view why);

// ---- menus (menus.cpp)

GtkWidget* build_menu(WindowRec* w, GtkAccelGroup* accel);

// ---- schemes (schemes.cpp)

// Registers the app, asset and MCP-app schemes on the web context.
void register_schemes(WebKitWebContext* ctx);
// An isolated window's context: only the MCP-app scheme, serving `label` alone.
void register_isolated_scheme(WebKitWebContext* ctx, const std::string& label);

// ---- bridge (bridge.cpp)

// One pending page call. It answers exactly once; dropped unanswered, it says so.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::atomic<bool> done{false};

  void send(bool ok, std::string text);
  // A raw binary answer reaches the page as a Uint8Array, not as text.
  void send_bytes(std::string bytes);
  void send_payload(std::string payload);
  ~PendingReply();
};

// Installs the page transport and its message handler in an app-origin window.
void attach_bridge(WindowRec* w);
void emit_to_all(std::string_view event, std::string_view payload);
// The same; `on_error` hears of each window that could not take the event.
void emit_to_all(std::string_view event, std::string_view payload, const std::function<void(const std::string& error)>& on_error);

// ---- shell operations (operations.cpp): "plugin:area|op"

void plugin_call(WindowRec* w, const std::string& origin, std::string_view op, const wire::Value& args,
                 const std::shared_ptr<PendingReply>& pending);

// "updater|…" (updater_ops.cpp); false for an operation it does not know.
bool updater_call(WindowRec* w, std::string_view op, const wire::Value& args, const std::shared_ptr<PendingReply>& reply);

}  // namespace halm::shell::detail
