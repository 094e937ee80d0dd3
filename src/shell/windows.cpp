// Windows: building a window by label, its GTK signals, the main window, and
// the window host the core reaches windows through.
#include <gdk/gdkx.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/sealed_frames.h"
#include "app/startup.h"
#include "app/watchdog.h"
#include "app/windows.h"
#include "config/app_context.h"
#include "mcp/invoke_gate.h"
#include "shell/shell_internal.h"

namespace halm::shell {
namespace detail {
namespace {

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  hostlog::line("[halm:window] Destroyed label=" + w->label);
  // Popups close with their opener.
  for (const auto& child : std::vector<std::string>(w->children))
    if (auto* c = find(child)) gtk_widget_destroy(c->window);
  if (windows::is_mcpapp_label(w->label)) mcp::apps::forget_window(w->label);
  if (w->app) sealed_frames::drop_window(w->label);
  S().windows.erase(w->label);
  if (w->ucm) g_object_unref(w->ucm);
  if (w->own_ctx) g_object_unref(w->own_ctx);
  const bool was_main = w->label == "main";
  auto on_destroyed = std::move(w->on_destroyed);
  const std::string label = w->label;
  delete w;
  if (on_destroyed) on_destroyed(label);
  if (was_main) gtk_main_quit();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  // Closing the main window ends the program: it stays up until its page
  // has flushed, like a quit.
  if (w->label == "main") {
    hostlog::line("[halm:window] CloseRequested label=main \u2192 quitting");
    quit_after_flush("main window closed");
    return TRUE;
  }
  hostlog::line("[halm:window] CloseRequested label=" + w->label + " \u2192 closing");
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  if (ev->width == 0 || ev->height == 0) {
    hostlog::line(fmt::format("[halm:window] Resized to ZERO label={} ({}x{}) \u2014 this would look like a hidden window",
                              static_cast<WindowRec*>(data)->label, ev->width, ev->height));
  }
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
  hostlog::line(fmt::format("[halm:window] Focused={} label={}", ev->in ? "true" : "false",
                            static_cast<WindowRec*>(data)->label));
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev == WEBKIT_LOAD_FINISHED) watchdog::set_startup_ready("page-load");
}

// The top document's navigations: load-changed speaks only of the main frame,
// once as a load starts and once for every server redirect.
void on_page_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_REDIRECTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (w->page_navigation) w->page_navigation(uri ? uri : "");
}

// The documents an app window's frames may hold beside the app's own pages.
// The navigation policy hears of every load in the view, the top document's
// and each frame's alike, and WebKitGTK's API on this side does not say which
// frame a navigation is for: the action carries the request, its type and
// whether a gesture caused it (no headers for these), and its frame name is
// only the target of a new window. Frames are therefore told by what they
// load: a frame's srcdoc document ("about:srcdoc") and a blank frame
// ("about:blank"), both asked for as type "other" with no gesture. A link the
// user clicks to them, a form sent to them or any gesture is a top navigation
// and stays refused; a script sending the top document there is caught once
// it commits (on_app_load_changed). Beside them: sealed documents
// ("halm-sealed://frame/…", served to their own window only) and the two video
// players' embed pages, whose URLs the page builds from a checked id only.
bool is_frame_document_url(std::string_view url) {
  return url == "about:srcdoc" || url == "about:blank" || url.starts_with("halm-sealed://frame/") ||
         url.starts_with("https://www.youtube.com/embed/") || url.starts_with("https://player.vimeo.com/video/");
}

bool frame_document(WebKitNavigationAction* action, std::string_view url) {
  if (!action || !is_frame_document_url(url)) return false;
  return !webkit_navigation_action_is_user_gesture(action) &&
         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER;
}

// A script that sends the top document to one of the frame documents gets
// past the policy, which cannot tell it from a frame's load (see
// frame_document). load-changed speaks of the top document alone, so that is
// where it is caught: the window goes back to the app's own page at once.
void on_app_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<WindowRec*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_frame_document_url(uri)) return;
  hostlog::line(fmt::format("[halm:window] {} stays on the app: its top document was sent to {}; going back", w->label,
                            uri));
  if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
  else webkit_web_view_load_uri(view, w->home_url.c_str());
}

// The page's print request (window.print() of the page or one of its frames)
// shows the GTK print dialog over the window. Tests never block on a dialog:
// in test mode the request is recorded in the host log and not shown.
gboolean on_app_print(WebKitWebView*, WebKitPrintOperation* op, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (startup::test_mode()) {
    hostlog::line("[halm:print] print requested label=" + w->label + " (test mode: no dialog shown)");
    return TRUE;
  }
  hostlog::line("[halm:print] print dialog label=" + w->label);
  webkit_print_operation_run_dialog(op, GTK_WINDOW(w->window));
  return TRUE;
}

// The web view's own menu (Back, Forward, Reload, Inspect) has no place in
// the app: it stays where text is edited or selected (cut, copy, paste,
// spelling) and is not shown anywhere else.
gboolean on_app_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  const bool text = hit && (webkit_hit_test_result_context_is_editable(hit) ||
                            webkit_hit_test_result_context_is_selection(hit));
  return text ? FALSE : TRUE;
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(view);
  if (title && *title) gtk_window_set_title(GTK_WINDOW(data), title);
}

std::expected<void, std::string> check_build(const windows::WindowBuild& b);
std::vector<windows::Monitor> all_monitors();
void hand_to_default_handler(const std::string& uri);

// A popup's size when its page asked for none.
constexpr int kPopupWidth = 1000, kPopupHeight = 760;

gboolean refuse_every_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType, gpointer) {
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The stand-in's window features, once WebKit filled them in: the popup takes
// their size and position, kept on the screen; the stand-in goes.
void on_features_ready(WebKitWebView* stand_in, gpointer data) {
  const std::string label = static_cast<const char*>(data);
  GdkRectangle r{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(stand_in), &r);
  windows::PopupRequest req;
  if (r.width > 0) req.width = r.width;
  if (r.height > 0) req.height = r.height;
  // A place the page did not ask for reads as 0, 0: the window manager places those.
  if (r.x != 0 || r.y != 0) {
    req.x = r.x;
    req.y = r.y;
  }
  if (auto* w = find(label)) {
    const auto g = windows::popup_geometry(all_monitors(), req, kPopupWidth, kPopupHeight);
    gtk_window_resize(GTK_WINDOW(w->window), g.width, g.height);
    if (g.position) gtk_window_move(GTK_WINDOW(w->window), g.position->x, g.position->y);
  }
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer v) -> gboolean {
    g_object_unref(v);
    return G_SOURCE_REMOVE;
  }, stand_in, nullptr);
}

// A link or script of the main window asking for a new window: http(s) pages
// open in a popup window of their own, unrelated to the app's page (which so
// holds no handle on it). The features of the request (size, position) reach
// only a view WebKit creates for it, so a stand-in related to the main view
// takes them; it loads nothing and is dropped once they are known.
WebKitWebView* on_create(WebKitWebView* opener, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  std::string url = uri ? uri : "";
  if (!url.starts_with("http://") && !url.starts_with("https://")) return nullptr;  // deny
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  windows::WindowBuild b;
  b.label = fmt::format("popup-{}", ns > 0 ? ns : 0);
  b.url = url;
  b.title = url;
  b.width = kPopupWidth;
  b.height = kPopupHeight;
  b.kind = windows::WindowKind::Plain;
  auto built = check_build(b);
  WindowSpec spec;
  spec.label = b.label;
  spec.url = url;
  spec.title = url;
  spec.width = kPopupWidth;
  spec.height = kPopupHeight;
  if (built && !make_window(spec)) built = std::unexpected(std::string("the window could not be created"));
  if (!built) {
    // The page still opens, the way a link to the web does from the app: in the user's browser.
    hostlog::line("[halm:popup] build failed for " + url + ": " + built.error());
    hand_to_default_handler(url);
    return nullptr;
  }
  auto* stand_in = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, nullptr));
  g_object_ref_sink(stand_in);
  g_signal_connect(stand_in, "decide-policy", G_CALLBACK(refuse_every_navigation), nullptr);
  g_signal_connect_data(stand_in, "ready-to-show", G_CALLBACK(on_features_ready), g_strdup(spec.label.c_str()),
                        [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
  return stand_in;
}

// What a popup of a sign-in window may show: web pages, and the blank page an
// opener fills before it sends the popup on.
bool popup_url_allowed(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.empty() || url == "about:blank";
}

bool popup_navigation(const windows::NavigationRequest& r) { return popup_url_allowed(r.url); }

void on_view_close(WebKitWebView*, gpointer data) { gtk_widget_destroy(static_cast<WindowRec*>(data)->window); }

// window.open / target=_blank in a window that allows popups: a related child
// window, Plain like its opener, so the opener keeps its handle on it.
WebKitWebView* on_create_popup(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* opener = static_cast<WindowRec*>(data);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  // A refused address takes no number: popups are counted as they open.
  if (!popup_url_allowed(uri ? uri : "")) return nullptr;
  auto* child = make_popup(view, fmt::format("{}/popup-{}", opener->label, ++opener->popups_opened), uri);
  if (!child) return nullptr;
  opener->children.push_back(child->label);
  return child->view;
}

// Where an isolated window may go: its own MCP-app document and what lies below it.
bool own_mcpapp_url(const WindowRec* w, std::string_view url) {
  const std::string base = "mcpapp://localhost/" + w->label;
  if (!url.starts_with(base)) return false;
  const std::string_view rest = url.substr(base.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void hand_to_default_handler(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    hostlog::line(fmt::format("[halm:window] no default handler took a link: {}", err ? err->message : "refused"));
    if (err) g_error_free(err);
  }
}

// An app window ("main", "popout-…") keeps the app's own document: the bridge
// and the app's chrome belong to it alone. A web link the user follows opens in
// the system's browser, a mail link the user clicks in the mail program; any
// other navigation (file:, other schemes, a script's own wandering) stays put,
// with no error page in place of the app.
bool app_window_navigation(const WindowRec* w, WebKitNavigationAction* action, const std::string& url) {
  if (origin_of(url.c_str()) == config::kAppOrigin || url == w->home_url) return true;
  if (frame_document(action, url)) return true;
  const char* scheme = g_uri_peek_scheme(url.c_str());  // lower-cased
  const std::string_view s = scheme ? scheme : "";
  const bool gesture = action && webkit_navigation_action_is_user_gesture(action);
  const auto kind = action ? webkit_navigation_action_get_navigation_type(action) : WEBKIT_NAVIGATION_TYPE_OTHER;
  const bool followed = gesture || kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                        kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
  if (((s == "http" || s == "https") && followed) || (s == "mailto" && gesture)) hand_to_default_handler(url);
  else hostlog::line(fmt::format("[halm:window] {} stays on the app: a {} navigation was refused", w->label,
                                 s.empty() ? std::string_view("scheme-less") : s));
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  const bool isolated = w->kind == windows::WindowKind::Isolated;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show would become a download: isolated windows take none.
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (isolated && !webkit_response_policy_decision_is_mime_type_supported(r)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  windows::NavigationRequest request{uri ? uri : "", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION};
  bool allow = true;
  if (w->app) {
    // New windows of an app window are decided where they are created.
    if (!request.new_window) allow = app_window_navigation(w, action, request.url);
  } else if (request.new_window) {
    allow = w->navigation && w->navigation(request) && (!w->popups || popup_url_allowed(request.url));
  } else if (w->navigation) {
    allow = w->navigation(request);
  }
  else if (isolated) allow = own_mcpapp_url(w, request.url);
  if (allow) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create_refused(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// App windows: the microphone for voice input, to "main" on the app's own
// page only; cameras, screen capture and everything else are refused.
gboolean on_app_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  const auto* w = static_cast<const WindowRec*>(data);
  auto kind = windows::PermissionKind::Other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) kind = windows::PermissionKind::DisplayCapture;
    else if (webkit_user_media_permission_is_for_video_device(media)) kind = windows::PermissionKind::VideoCapture;
    else if (webkit_user_media_permission_is_for_audio_device(media)) kind = windows::PermissionKind::AudioCapture;
  }
  const char* uri = webkit_web_view_get_uri(view);
  const std::string origin = uri ? origin_of(uri) : std::string();
  if (windows::grant_permission(w->label, origin, config::kAppOrigin, kind)) {
    webkit_permission_request_allow(request);
  } else {
    hostlog::line(fmt::format("[halm:window] {} was refused a permission request", w->label));
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

std::expected<void, std::string> check_build(const windows::WindowBuild& b) {
  const bool isolated = b.kind == windows::WindowKind::Isolated;
  if (!windows::valid_window_label(b.label, isolated)) {
    return std::unexpected(fmt::format("window label '{}' is not acceptable: use 1 to 128 ASCII letters, digits, '-' "
                                       "and '_'{}",
                                       b.label, isolated ? "" : " (and ':' or '/')"));
  }
  if (find(b.label)) return std::unexpected(fmt::format("a window labelled '{}' already exists", b.label));
  if (!g_uri_is_valid(b.url.c_str(), G_URI_FLAGS_NONE, nullptr))
    return std::unexpected(fmt::format("'{}' is not a URL a window can open", b.url));
  if (isolated) {
    const std::string own = "mcpapp://localhost/" + b.label;
    if (b.url != own && !b.url.starts_with(own + "/"))
      return std::unexpected(std::string("an isolated window opens only its own mcpapp:// document"));
  }
  if (!std::isfinite(b.width) || !std::isfinite(b.height) || b.width < 1 || b.height < 1 || b.width > 100000 ||
      b.height > 100000)
    return std::unexpected(fmt::format("window size {}x{} is not usable", b.width, b.height));
  return {};
}

// The window host the core uses; every call runs on the main loop.
class Host final : public windows::WindowHost {
 public:
  std::vector<std::string> labels() override {
    return on_main_wait([] {
      std::vector<std::string> v;
      for (auto& [l, w] : S().windows) v.push_back(l);
      return v;
    });
  }
  bool exists(const std::string& label) override {
    return on_main_wait([&] { return find(label) != nullptr; });
  }
  std::expected<bool, std::string> is_visible(const std::string& label) override {
    return on_main_wait([&]() -> std::expected<bool, std::string> {
      auto* w = find(label);
      if (!w) return std::unexpected(std::string("window not found"));
      return static_cast<bool>(gtk_widget_get_visible(w->window));
    });
  }
  std::expected<std::string, std::string> native_handle(const std::string& label) override {
    return on_main_wait([&]() -> std::expected<std::string, std::string> {
      auto* w = find(label);
      if (!w) return std::unexpected(std::string("window not found"));
      GdkWindow* gw = gtk_widget_get_window(w->window);
      if (!gw) return std::unexpected(std::string("window not realized"));
      if (GDK_IS_X11_WINDOW(gw)) return fmt::format("XID(0x{:x})", static_cast<unsigned long>(gdk_x11_window_get_xid(gw)));
      return fmt::format("GdkWindow(0x{:x})", reinterpret_cast<std::uintptr_t>(gw));
    });
  }
  static windows::Monitor to_monitor(GdkMonitor* m) {
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    const int s = gdk_monitor_get_scale_factor(m);
    return windows::Monitor{static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s), r.x * s,
                            r.y * s, static_cast<double>(s)};
  }
  std::expected<std::optional<windows::Monitor>, std::string> current_monitor(const std::string& label) override {
    return on_main_wait([&]() -> std::expected<std::optional<windows::Monitor>, std::string> {
      auto* w = find(label);
      if (!w) return std::unexpected(std::string("window not found"));
      GdkWindow* gw = gtk_widget_get_window(w->window);
      if (!gw) return std::optional<windows::Monitor>{};
      GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
      if (!m) return std::optional<windows::Monitor>{};
      return std::optional<windows::Monitor>(to_monitor(m));
    });
  }
  std::vector<windows::Monitor> monitors() override {
    return on_main_wait([] {
      std::vector<windows::Monitor> v;
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return v;
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) v.push_back(to_monitor(gdk_display_get_monitor(d, i)));
      return v;
    });
  }
  std::optional<std::pair<double, double>> cursor_position() override {
    return on_main_wait([]() -> std::optional<std::pair<double, double>> {
      GdkDisplay* d = gdk_display_get_default();
      GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
      GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!p) return std::nullopt;
      int x = 0, y = 0;
      gdk_device_get_position(p, nullptr, &x, &y);
      return std::pair<double, double>(x, y);
    });
  }
  void set_size(const std::string& label, double width, double height) override {
    on_main_wait([&] {
      if (auto* w = find(label)) gtk_window_resize(GTK_WINDOW(w->window), static_cast<int>(width), static_cast<int>(height));
    });
  }
  void set_position(const std::string& label, windows::Point p) override {
    on_main_wait([&] {
      if (auto* w = find(label)) {
        const int s = gtk_widget_get_scale_factor(w->window);
        gtk_window_move(GTK_WINDOW(w->window), p.x / (s > 0 ? s : 1), p.y / (s > 0 ? s : 1));
      }
    });
  }
  void show(const std::string& label) override {
    on_main_wait([&] {
      if (auto* w = find(label)) gtk_widget_show(w->window);
    });
  }
  std::expected<void, std::string> focus(const std::string& label) override {
    return on_main_wait([&]() -> std::expected<void, std::string> {
      auto* w = find(label);
      if (!w) return std::unexpected(std::string("window not found"));
      // A request that comes from outside any input event (another launch, a
      // page's command) carries the X server's time, or a window manager that
      // prevents focus stealing would leave the window behind the others.
      GdkWindow* gw = gtk_widget_get_window(w->window);
      if (gw && GDK_IS_X11_WINDOW(gw)) gtk_window_present_with_time(GTK_WINDOW(w->window), gdk_x11_get_server_time(gw));
      else gtk_window_present(GTK_WINDOW(w->window));
      return {};
    });
  }
  std::expected<bool, std::string> has_focus(const std::string& label) override {
    return on_main_wait([&]() -> std::expected<bool, std::string> {
      auto* w = find(label);
      if (!w) return std::unexpected(std::string("window not found"));
      return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window)));
    });
  }
  std::expected<void, std::string> close(const std::string& label) override {
    return on_main_wait([&]() -> std::expected<void, std::string> {
      auto* w = find(label);
      if (!w) return std::unexpected(std::string("window not found"));
      gtk_window_close(GTK_WINDOW(w->window));
      return {};
    });
  }
  bool post_to_main(std::function<void()> fn) override {
    post(std::move(fn));
    return true;
  }
  std::expected<void, std::string> build_window(windows::WindowBuild b) override {
    return on_main_wait([&]() -> std::expected<void, std::string> {
      if (auto ok = check_build(b); !ok) return ok;
      WindowSpec spec;
      spec.label = b.label;
      spec.url = b.url;
      spec.title = b.title;
      spec.width = static_cast<int>(std::lround(b.width));
      spec.height = static_cast<int>(std::lround(b.height));
      if (b.min_size) {
        spec.min_width = static_cast<int>(std::lround(std::max(0.0, b.min_size->first)));
        spec.min_height = static_cast<int>(std::lround(std::max(0.0, b.min_size->second)));
      }
      spec.kind = b.kind;
      // Under WebDriver (test mode only) the app's own windows join the session, so
      // tests can look into popouts; other kinds never do.
      spec.automation = S().opts.automation && b.kind == windows::WindowKind::App;
      spec.visible = b.visible;
      spec.focus = b.focus;
      spec.init_scripts = std::move(b.init_scripts);
      spec.user_agent = std::move(b.user_agent);
      spec.navigation = std::move(b.navigation);
      spec.on_destroyed = std::move(b.on_destroyed);
      spec.page_navigation = std::move(b.page_navigation);
      spec.popups = b.popups && b.kind == windows::WindowKind::Plain;
      spec.centred = b.centred;
      if (!make_window(spec)) return std::unexpected(fmt::format("the window '{}' could not be created", b.label));
      return {};
    });
  }
};

std::vector<windows::Monitor> all_monitors() {
  std::vector<windows::Monitor> v;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return v;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) v.push_back(Host::to_monitor(gdk_display_get_monitor(d, i)));
  return v;
}

}  // namespace

WindowRec* make_popup(WebKitWebView* opener, const std::string& label, const char* uri) {
  if (!popup_url_allowed(uri ? uri : "")) return nullptr;
  WindowSpec spec;
  spec.label = label;
  spec.title = uri && *uri ? uri : label;
  spec.width = 520;
  spec.height = 640;
  spec.kind = windows::WindowKind::Plain;
  spec.popups = true;
  spec.related = opener;
  spec.navigation = popup_navigation;
  return make_window(spec);
}

WindowRec* make_window(const WindowSpec& spec) {
  if (find(spec.label)) return nullptr;
  const bool isolated = spec.kind == windows::WindowKind::Isolated;
  auto* w = new WindowRec();
  w->label = spec.label;
  w->kind = spec.kind;
  w->app = spec.kind == windows::WindowKind::App && windows::is_app_window_label(spec.label);
  w->home_url = spec.url;
  w->navigation = spec.navigation;
  w->on_destroyed = spec.on_destroyed;
  w->popups = spec.popups && spec.kind == windows::WindowKind::Plain;
  w->page_navigation = spec.page_navigation;
  w->ucm = webkit_user_content_manager_new();
  if (w->app) attach_bridge(w);
  for (const auto& src : spec.init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, script);
    webkit_user_script_unref(script);
  }
  WebKitWebContext* ctx = S().ctx;
  if (isolated) {
    // Untrusted content gets a context of its own: in-memory storage shared
    // with nobody, and only its own MCP-app document to load.
    w->own_ctx = webkit_web_context_new_ephemeral();
    register_isolated_scheme(w->own_ctx, w->label);
    g_signal_connect(w->own_ctx, "download-started", G_CALLBACK(on_download_started), nullptr);
    ctx = w->own_ctx;
  }
  if (spec.related) {
    // A popup shares its opener's process and session (and so its web context).
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", spec.related, "user-content-manager",
                                           w->ucm, nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", w->ucm,
                                           "is-controlled-by-automation", spec.automation ? TRUE : FALSE, nullptr));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
  if (isolated || spec.navigation || w->app)
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  if (w->popups) g_signal_connect(w->view, "create", G_CALLBACK(on_create_popup), w);
  if (w->page_navigation) g_signal_connect(w->view, "load-changed", G_CALLBACK(on_page_load_changed), w);
  if (w->app) {
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_app_load_changed), w);
    g_signal_connect(w->view, "context-menu", G_CALLBACK(on_app_context_menu), w);
    g_signal_connect(w->view, "print", G_CALLBACK(on_app_print), w);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(on_app_permission_request), w);
  }
  // Sign-in, browser tabs, popups and isolated windows are asked nothing: every request is refused.
  if (!w->app) g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  // Media streams exist for voice input in the main window alone.
  webkit_settings_set_enable_media_stream(settings, spec.label == "main" ? TRUE : FALSE);
  // Tests under Xvfb have no microphone: WebKit's mock capture device stands in, in test mode only,
  // unless the test brings its own sound server (HALM_TEST_REAL_CAPTURE=1) and WebKit is to read it.
  if (spec.label == "main" && startup::test_mode()) {
    const char* real = std::getenv("HALM_TEST_REAL_CAPTURE");
    const bool mock = !(real && std::string_view(real) == "1");
    webkit_settings_set_enable_mock_capture_devices(settings, mock ? TRUE : FALSE);
  }
  if (spec.related) {
    g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  }
  if (isolated) {
    g_signal_connect(w->view, "create", G_CALLBACK(on_create_refused), nullptr);
    gtk_drag_dest_unset(GTK_WIDGET(w->view));
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry g{};
    g.min_width = spec.min_width;
    g.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (!spec.focus) gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
  if (spec.centred) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (spec.menu) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
    gtk_box_pack_start(GTK_BOX(box), build_menu(w, accel), FALSE, FALSE, 0);
    g_object_unref(accel);
  }
  if (spec.label == "main") {
    // The browser canvas's tab views are laid over the page, at the bounds it gives.
    w->overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(w->view));
    gtk_box_pack_start(GTK_BOX(box), w->overlay, TRUE, TRUE, 0);
  } else {
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  }
  gtk_container_add(GTK_CONTAINER(w->window), box);

  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w);
  if (spec.label == "main") {
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), nullptr);
  }
  if (spec.label.starts_with("popup-")) g_signal_connect(w->view, "notify::title", G_CALLBACK(on_title_changed), w->window);

  if (spec.related) g_signal_connect(w->view, "notify::title", G_CALLBACK(on_title_changed), w->window);
  S().windows[w->label] = w;
  if (!spec.related) webkit_web_view_load_uri(w->view, spec.url.c_str());
  gtk_widget_show_all(box);
  if (spec.visible) gtk_widget_show(w->window);
  if (spec.visible && spec.focus) {
    gtk_window_present(GTK_WINDOW(w->window));
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
  }
  return w;
}

void install_window_host() {
  static Host host;
  if (!windows::set_host(&host)) hostlog::line("[halm:startup] app handle registered twice \u2014 a second setup()?");
}

}  // namespace detail

std::expected<void, std::string> create_main_window() {
  detail::WindowSpec spec;
  spec.label = "main";
  spec.url = std::string(config::kAppOrigin) + "/index.html";
  // A test may point the main window elsewhere (a page that never loads).
  if (startup::test_mode()) {
    if (const char* u = std::getenv("HALM_TEST_MAIN_URL"); u && *u) spec.url = u;
  }
  spec.title = startup::main_window_title();
  spec.width = 1400;
  spec.height = 900;
  spec.min_width = 900;
  spec.min_height = 600;
  spec.kind = windows::WindowKind::App;
  spec.menu = true;
  spec.automation = detail::S().opts.automation;
  if (!detail::make_window(spec)) return std::unexpected(std::string("the main window could not be created"));
  return {};
}

}  // namespace halm::shell
