// The shell's state and start: GTK and the web context, the main loop, and
// the fatal-error dialog. Windows, schemes, the bridge, menus and the shell
// operations live in their own files beside this one.
#include "shell/shell.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/events.h"
#include "app/hostlog.h"
#include "app/command.h"
#include "app/platform_dirs.h"
#include "app/startup.h"
#include "config/app_context.h"
#include "shell/shell_internal.h"

namespace halm::shell {
namespace detail {

State& S() {
  static auto* s = new State();
  return *s;
}

bool on_main() { return std::this_thread::get_id() == S().main_thread; }

void post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  auto call = [](gpointer p) -> gboolean {
    (*static_cast<std::function<void()>*>(p))();
    return G_SOURCE_REMOVE;
  };
  auto drop = [](gpointer p) { delete static_cast<std::function<void()>*>(p); };
  // From another thread the work is always queued: g_main_context_invoke
  // would run it right there whenever the main loop is not running yet (the
  // set-up thread opens the stores before it starts).
  if (on_main()) g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, call, heap, drop);
  else g_idle_add_full(G_PRIORITY_DEFAULT, call, heap, drop);
}

void when_commands_open(std::function<void()> fn) {
  if (S().commands_open) return fn();
  S().held.push_back(std::move(fn));
}

WindowRec* find(const std::string& label) {
  auto it = S().windows.find(label);
  return it == S().windows.end() ? nullptr : it->second;
}

WindowRec* find_by_view(WebKitWebView* view) {
  if (!view) return nullptr;
  for (auto& [label, w] : S().windows)
    if (w->view == view) return w;
  return nullptr;
}

std::string origin_of(const char* uri) {
  if (!uri) return {};
  std::string_view u(uri);
  auto p = u.find("://");
  if (p == std::string_view::npos) return {};
  auto end = u.find_first_of("/?#", p + 3);
  return std::string(u.substr(0, end));
}

std::string current_origin(WindowRec* w) { return origin_of(webkit_web_view_get_uri(w->view)); }

void eval_js(WindowRec* w, const std::string& js) {
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void eval_js(WindowRec* w, const std::string& js, std::function<void(const std::string& error)> on_error) {
  using Report = std::function<void(const std::string&)>;
  auto done = [](GObject* view, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Report> report(static_cast<Report*>(data));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
    if (v) g_object_unref(v);
    if (err) {
      (*report)(err->message ? err->message : "the script could not run");
      g_error_free(err);
    }
  };
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      +done, new Report(std::move(on_error)));
}

namespace {

// Test mode only: the loopback test peers' own certificate (a PEM file named
// by HALM_TEST_TLS_CERT) is accepted for 127.0.0.1 and localhost, so an
// end-to-end test can serve https from its private CA. Every other host, and
// every run outside test mode, is verified as always.
void accept_test_certificate(WebKitWebContext* ctx) {
  const char* path = g_getenv("HALM_TEST_TLS_CERT");
  if (!startup::test_mode() || !path || !*path) return;
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(path, &err);
  if (!cert) {
    hostlog::line(fmt::format("[shell] test certificate not loaded: {}", err ? err->message : "unknown error"));
    g_clear_error(&err);
    return;
  }
  for (const char* host : {"127.0.0.1", "localhost"}) webkit_web_context_allow_tls_certificate_for_host(ctx, cert, host);
  g_object_unref(cert);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "halm");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                     auto* w = find("main");
                     return w ? w->view : nullptr;
                   }),
                   nullptr);
}

// Page notifications (reminders) are granted to the app's own origin alone.
// Every other origin is refused its permission request, so a remote page never
// reaches the desktop's notification service. WebKit hands the granted
// origin's notifications to org.freedesktop.Notifications itself.
void on_initialize_notification_permissions(WebKitWebContext* ctx, gpointer) {
  WebKitSecurityOrigin* app = webkit_security_origin_new_for_uri(std::string(config::kAppOrigin).c_str());
  GList* allowed = g_list_append(nullptr, app);
  webkit_web_context_initialize_notification_permissions(ctx, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(app);
}

// Every window of the app (main, pop-outs, sign-in and link pop-ups) carries
// the app's icon: the 32 x 32 default and the bundle's larger sizes, so the
// window manager picks the size it draws. A bundle icon that does not decode
// is left out; the default is always there.
void set_default_window_icons(const config::AppContext& c) {
  GList* list = nullptr;
  const int side = config::kWindowIconSide;
  if (c.window_icon.size() == static_cast<std::size_t>(side * side * 4)) {
    GBytes* raw = g_bytes_new_static(c.window_icon.data(), c.window_icon.size());
    list = g_list_append(list, gdk_pixbuf_new_from_bytes(raw, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4));
    g_bytes_unref(raw);
  }
  for (const auto& icon : c.icons) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()), icon.png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The 32 x 32 PNG repeats the default: one icon per size.
    if (pix && gdk_pixbuf_get_width(pix) != side) list = g_list_append(list, g_object_ref(pix));
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  if (!list) return;
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace
}  // namespace detail

using namespace detail;

std::expected<void, std::string> init(Options options) {
  auto& s = S();
  s.main_thread = std::this_thread::get_id();
  s.opts = std::move(options);
  if (!s.gtk_ready) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    s.gtk_ready = true;
  }
  g_set_prgname("halm");
  g_set_application_name("Halm");
  set_default_window_icons(s.opts.context);
  WebKitWebsiteDataManager* mgr = nullptr;
  if (s.opts.data_dir) {
    const auto data = (*s.opts.data_dir / "data").string();
    const auto cache = (*s.opts.data_dir / "cache").string();
    // Cookies, local storage and the cache are the user's alone; WebKit makes
    // what is missing with its own modes, so the folders exist first.
    platform_dirs::create_private_dirs(data);
    platform_dirs::create_private_dirs(cache);
    mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                          nullptr);
  } else {
    mgr = webkit_website_data_manager_new_ephemeral();
  }
  s.ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", mgr, nullptr));
  g_object_unref(mgr);
  register_schemes(s.ctx);
  accept_test_certificate(s.ctx);
  g_signal_connect(s.ctx, "initialize-notification-permissions", G_CALLBACK(on_initialize_notification_permissions), nullptr);
  if (s.opts.automation) {
    webkit_web_context_set_automation_allowed(s.ctx, TRUE);
    g_signal_connect(s.ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  install_window_host();
  install_tab_view_host();
  // Events the core emits anywhere reach every app-origin window.
  events::set_sink([](std::string_view name, std::string_view payload) { emit(name, payload); });
  cmd::set_channel_sink([](const std::string& label, std::uint64_t id, std::string_view payload) -> std::expected<void, std::string> {
    if (channel_send(label, id, payload)) return {};
    return std::unexpected("the window " + label + " is gone");
  });
  return {};
}

int run() {
  gtk_main();
  return 0;
}

void mark_main_thread() { S().main_thread = std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) { post(std::move(fn)); }

void open_commands() {
  auto& s = S();
  s.commands_open = true;
  auto held = std::move(s.held);
  s.held.clear();
  for (auto& fn : held) fn();
}

std::expected<std::string, std::string> evaluate_for_test(const std::string& label, const std::string& body,
                                                          std::chrono::milliseconds limit) {
  using Answer = std::expected<std::string, std::string>;
  if (!startup::test_mode()) return std::unexpected(std::string("test hooks are off (HALM_TEST_MODE is not 1)"));
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  auto start = [label, body, promise] {
    WindowRec* w = find(label);
    if (!w) return promise->set_value(std::unexpected(std::string("window not found")));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Answer>>> p(static_cast<std::shared_ptr<std::promise<Answer>>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            (*p)->set_value(std::unexpected(std::string(err ? err->message : "the script failed")));
            if (err) g_error_free(err);
            return;
          }
          char* json = jsc_value_to_json(v, 0);
          (*p)->set_value(std::string(json ? json : "null"));
          g_free(json);
          g_object_unref(v);
        },
        new std::shared_ptr<std::promise<Answer>>(promise));
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (on_main()) {
    start();
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string("the script did not finish"));
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    post(start);
    if (answer.wait_until(deadline) != std::future_status::ready)
      return std::unexpected(std::string("the script did not finish"));
  }
  return answer.get();
}

void show_fatal_dialog(const std::string& title, const std::string& text) {
  if (!S().gtk_ready) {
    if (!gtk_init_check(nullptr, nullptr)) return;  // no display: nothing to show
    S().gtk_ready = true;
  }
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace halm::shell
