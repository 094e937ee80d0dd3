#include "shell/shell.h"

#include <gdk/gdkx.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "app/command.h"
#include "app/hostlog.h"
#include "app/startup.h"
#include "app/watchdog.h"
#include "app/windows.h"
#include "common/wire.h"
#include "config/assets.h"
#include "mcp/invoke_gate.h"

namespace halm::shell {
namespace {

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string token;
  bool app = false;  // shows the app's own page and carries the bridge
};

struct State {
  Options opts;
  WebKitWebContext* ctx = nullptr;
  std::map<std::string, WindowRec*> windows;
  std::thread::id main_thread;
  bool gtk_ready = false;
};
State& S() {
  static auto* s = new State();
  return *s;
}

bool on_main() { return std::this_thread::get_id() == S().main_thread; }

// Runs fn on the main loop from any thread.
void post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

template <class F>
auto on_main_wait(F fn) -> decltype(fn()) {
  if (on_main()) return fn();
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
  auto fut = task->get_future();
  post([task] { (*task)(); });
  return fut.get();
}

std::string random_token() {
  std::random_device rd;
  std::string t;
  for (int i = 0; i < 4; ++i) t += fmt::format("{:08x}", rd());
  return t;
}

WindowRec* find(const std::string& label) {
  auto it = S().windows.find(label);
  return it == S().windows.end() ? nullptr : it->second;
}

// "halm://localhost" for "halm://localhost/x?y", empty when there is no authority.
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

// ---- scheme responders

void finish(WebKitURISchemeRequest* req, int status, const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_app(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  const auto& ctx = S().opts.context;
  auto r = config::serve_asset(ctx.assets, path ? path : "/", ctx.csp);
  if (!r) {
    finish(req, 500, "text/plain", {}, r.error());
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers{{"X-Content-Type-Options", "nosniff"}};
  if (r->csp) headers.emplace_back("Content-Security-Policy", *r->csp);
  std::string ct = r->content_type;
  if (ct.starts_with("text/") || ct == "application/json") ct += "; charset=utf-8";
  finish(req, r->status, ct, headers, std::move(r->body));
}

void serve_asset_file(WebKitURISchemeRequest* req, gpointer) {
  const char* raw = webkit_uri_scheme_request_get_path(req);
  char* decoded = g_uri_unescape_string(raw ? raw : "", nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  auto file = path.empty() || path.find('\0') != std::string::npos
                  ? std::unexpected(config::ScopedOpenError::outside)
                  : config::asset_scope().open(path);
  if (!file) {
    if (file.error() == config::ScopedOpenError::outside)
      finish(req, 403, "text/plain", {}, "asset: path outside the allowed scope");
    else
      finish(req, 404, "text/plain", {}, "asset: not found");
    return;
  }
  // Streamed from the descriptor that passed the scope check: a large video
  // is never held in memory whole, and the main loop does not wait on the read.
  GInputStream* stream = g_unix_input_stream_new(file->fd, TRUE);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, std::string(config::content_type_for(path)).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void serve_mcpapp(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto r = mcp_apps::serve_scheme(path ? path : "/");
  std::string ct = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> rest;
  for (auto& [k, v] : r.headers) {
    if (k == "Content-Type") ct = v;
    else rest.emplace_back(k, v);
  }
  finish(req, r.status, ct, rest, std::move(r.body));
}

// ---- page -> core

// One pending page call. It answers exactly once; dropped unanswered, it says so.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::atomic<bool> done{false};

  void send(bool ok, std::string text) {
    if (done.exchange(true)) return;
    std::string payload = (ok ? "1" : "0") + text;
    auto* reply_ref = webkit_script_message_reply_ref(reply);
    auto* js_ref = JSC_CONTEXT(g_object_ref(js));
    post([reply_ref, js_ref, payload = std::move(payload)] {
      GBytes* b = g_bytes_new(payload.data(), payload.size());
      JSCValue* v = jsc_value_new_string_from_bytes(js_ref, b);
      g_bytes_unref(b);
      webkit_script_message_reply_return_value(reply_ref, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply_ref);
      g_object_unref(js_ref);
    });
  }
  // A raw binary answer reaches the page as a Uint8Array, not as text.
  void send_bytes(std::string bytes) {
    if (done.exchange(true)) return;
    auto* reply_ref = webkit_script_message_reply_ref(reply);
    auto* js_ref = JSC_CONTEXT(g_object_ref(js));
    post([reply_ref, js_ref, bytes = std::move(bytes)] {
      JSCValue* v = jsc_value_new_typed_array(js_ref, JSC_TYPED_ARRAY_UINT8, bytes.size());
      gsize len = 0;
      if (auto* data = static_cast<char*>(jsc_value_typed_array_get_data(v, &len)); data && len == bytes.size())
        std::copy(bytes.begin(), bytes.end(), data);
      webkit_script_message_reply_return_value(reply_ref, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply_ref);
      g_object_unref(js_ref);
    });
  }
  ~PendingReply() {
    if (!done.load()) send(false, "the command ended without an answer");
    auto* r = reply;
    auto* j = js;
    post([r, j] {
      webkit_script_message_reply_unref(r);
      g_object_unref(j);
    });
  }
};

void plugin_call(WindowRec* w, const std::string& origin, std::string_view name, const wire::Value& args,
                 const std::shared_ptr<PendingReply>& pending);

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // Label and origin come from the web view itself, never from the message.
  const std::string origin = current_origin(w);
  if (!w->app || origin != config::kAppOrigin || !jsc_value_is_string(value)) {
    pending->send(false, "the command bridge is not available to this page");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  auto msg = wire::parse(raw ? raw : "");
  g_free(raw);
  const wire::Value* t = msg ? msg->find("t") : nullptr;
  const wire::Value* c = msg ? msg->find("cmd") : nullptr;
  if (!t || !t->is_string() || t->str() != w->token || !c || !c->is_string()) {
    pending->send(false, "the command bridge is not available to this page");
    return TRUE;
  }
  const std::string name = c->str();
  wire::Value args = wire::Object{};
  if (const auto* a = msg->find("args")) args = *a;
  if (name.starts_with("plugin:")) {
    plugin_call(w, origin, std::string_view(name).substr(7), args, pending);
    return TRUE;
  }
  auto cmd_reply = std::make_shared<cmd::CommandReply>(
      [pending](std::string json) { pending->send(true, std::move(json)); },
      [pending](std::string err) { pending->send(false, std::move(err)); },
      [pending](std::string bytes) { pending->send_bytes(std::move(bytes)); });
  cmd::CommandCall call{name, std::move(args), cmd_reply, cmd::CallingWindow{w->label, origin}};
  const bool handled = mcp_apps::invoke_gate(std::move(call));
  if (!handled && !cmd_reply->answered()) cmd_reply->reject("Command " + name + " not found");
  return TRUE;
}

// ---- windows

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  hostlog::line("[halm:window] Destroyed label=" + w->label);
  if (windows::is_mcpapp_label(w->label)) mcp_apps::forget_window(w->label);
  S().windows.erase(w->label);
  if (w->ucm) g_object_unref(w->ucm);
  const bool was_main = w->label == "main";
  delete w;
  if (was_main) gtk_main_quit();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  hostlog::line("[halm:window] CloseRequested label=" + static_cast<WindowRec*>(data)->label + " \u2192 closing");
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

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(view);
  if (title && *title) gtk_window_set_title(GTK_WINDOW(data), title);
}

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 800, height = 600, min_width = 0, min_height = 0;
  bool app = false;
  bool menu = false;
  bool automation = false;
};

WindowRec* make_window(const WindowSpec& spec);

WebKitWebView* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  std::string url = uri ? uri : "";
  if (!url.starts_with("http://") && !url.starts_with("https://")) return nullptr;  // deny
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  WindowSpec spec;
  spec.label = fmt::format("popup-{}", ns > 0 ? ns : 0);
  spec.url = url;
  spec.title = url;
  spec.width = 1000;
  spec.height = 760;
  if (!make_window(spec)) hostlog::line("[halm:popup] build failed for " + url + ": window creation failed");
  // Our own window shows the page; the opener gets no handle to it.
  return nullptr;
}

void emit_to_all(std::string_view event, std::string_view payload);

GtkWidget* build_menu(WindowRec* w, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  auto submenu = [&](const char* text) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(text);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    return menu;
  };
  auto add = [&](GtkWidget* menu, const char* text, guint key, GdkModifierType mods, auto cb) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(text);
    if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    g_signal_connect(item, "activate", G_CALLBACK(+cb), w);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  auto sep = [](GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); };
  using Cb = void (*)(GtkMenuItem*, gpointer);

  GtkWidget* app = submenu("_Halm");
  add(app, "_About Halm", 0, GdkModifierType(0), Cb([](GtkMenuItem*, gpointer d) {
        auto* rec = static_cast<WindowRec*>(d);
        gtk_show_about_dialog(GTK_WINDOW(rec->window), "program-name", "Halm", "version",
                              std::string(config::kVersion).c_str(), nullptr);
      }));
  sep(app);
  add(app, "_Hide", GDK_KEY_h, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer d) {
        gtk_window_iconify(GTK_WINDOW(static_cast<WindowRec*>(d)->window));
      }));
  sep(app);
  add(app, "_Quit", GDK_KEY_q, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer) { gtk_main_quit(); }));

  GtkWidget* edit = submenu("_Edit");
  add(edit, "_Undo", GDK_KEY_z, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer) { emit_to_all("halm:menu-history", "\"undo\""); }));
  add(edit, "_Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK),
      Cb([](GtkMenuItem*, gpointer) { emit_to_all("halm:menu-history", "\"redo\""); }));
  sep(edit);
  add(edit, "Cu_t", GDK_KEY_x, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer d) {
        webkit_web_view_execute_editing_command(static_cast<WindowRec*>(d)->view, WEBKIT_EDITING_COMMAND_CUT);
      }));
  add(edit, "_Copy", GDK_KEY_c, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer d) {
        webkit_web_view_execute_editing_command(static_cast<WindowRec*>(d)->view, WEBKIT_EDITING_COMMAND_COPY);
      }));
  add(edit, "_Paste", GDK_KEY_v, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer d) {
        webkit_web_view_execute_editing_command(static_cast<WindowRec*>(d)->view, WEBKIT_EDITING_COMMAND_PASTE);
      }));
  add(edit, "Select _All", GDK_KEY_a, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer d) {
        webkit_web_view_execute_editing_command(static_cast<WindowRec*>(d)->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      }));

  GtkWidget* win = submenu("_Window");
  add(win, "_Minimize", GDK_KEY_m, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer d) {
        gtk_window_iconify(GTK_WINDOW(static_cast<WindowRec*>(d)->window));
      }));
  sep(win);
  add(win, "_Close Window", GDK_KEY_w, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer d) {
        gtk_window_close(GTK_WINDOW(static_cast<WindowRec*>(d)->window));
      }));
  return bar;
}

WindowRec* make_window(const WindowSpec& spec) {
  if (find(spec.label)) return nullptr;
  auto* w = new WindowRec();
  w->label = spec.label;
  w->app = spec.app && windows::is_app_window_label(spec.label);
  w->ucm = webkit_user_content_manager_new();
  if (w->app) {
    w->token = random_token();
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "halm", nullptr);
    g_signal_connect(w->ucm, "script-message-with-reply-received::halm", G_CALLBACK(on_script_message), w);
    const std::string src = bridge_script(w->token);
    const std::string allow = std::string(config::kAppOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->ucm, script);
    webkit_user_script_unref(script);
  }
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", S().ctx, "user-content-manager", w->ucm,
                                         "is-controlled-by-automation", spec.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry g{};
    g.min_width = spec.min_width;
    g.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (spec.menu) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
    gtk_box_pack_start(GTK_BOX(box), build_menu(w, accel), FALSE, FALSE, 0);
    g_object_unref(accel);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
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

  S().windows[w->label] = w;
  webkit_web_view_load_uri(w->view, spec.url.c_str());
  gtk_widget_show_all(w->window);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return w;
}

void emit_to_all(std::string_view event, std::string_view payload) {
  const std::string js = fmt::format("window.__halmIpcDeliver && window.__halmIpcDeliver.event({}, {});",
                                     wire::json_string(event), payload);
  for (auto& [label, w] : S().windows) {
    if (w->app && current_origin(w) == config::kAppOrigin) eval_js(w, js);
  }
}

// ---- shell operations ("plugin:area|op")

void plugin_call(WindowRec* w, const std::string& origin, std::string_view op, const wire::Value& args,
                 const std::shared_ptr<PendingReply>& pending) {
  const std::string full = "plugin:" + std::string(op);
  if (!config::permitted(*S().opts.context.grant, op, w->label, origin)) {
    pending->send(false, full + " not allowed on window '" + w->label + "'");
    return;
  }
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    const auto* v = args.find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->str();
  };
  const auto& ctx = S().opts.context;
  if (op == "app|version") return pending->send(true, wire::json_string(ctx.version));
  if (op == "app|name") return pending->send(true, wire::json_string(ctx.product_name));
  if (op == "app|identifier") return pending->send(true, wire::json_string(ctx.identifier));
  if (op == "window|title") {
    return pending->send(true, wire::json_string(gtk_window_get_title(GTK_WINDOW(w->window)) ?: ""));
  }
  if (op == "window|set_title") {
    auto t = text_arg("value");
    if (!t) return pending->send(false, full + ": missing `value`");
    gtk_window_set_title(GTK_WINDOW(w->window), t->c_str());
    return pending->send(true, "null");
  }
  if (op == "window|is_visible") return pending->send(true, gtk_widget_get_visible(w->window) ? "true" : "false");
  if (op == "window|is_focused") return pending->send(true, gtk_window_is_active(GTK_WINDOW(w->window)) ? "true" : "false");
  if (op == "window|close") {
    pending->send(true, "null");
    gtk_window_close(GTK_WINDOW(w->window));
    return;
  }
  if (op == "dialog|message" || op == "dialog|ask" || op == "dialog|confirm") {
    const std::string message = text_arg("message").value_or("");
    const std::string title = text_arg("title").value_or("Halm");
    const bool question = op != "dialog|message";
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_MODAL,
                                          question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    const int r = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return pending->send(true, r == GTK_RESPONSE_OK ? "true" : "false");
  }
  if (op == "process|exit") {
    const auto* code = args.find("code");
    std::fflush(nullptr);
    std::_Exit(code && code->is_int() ? static_cast<int>(std::get<std::int64_t>(code->v)) : 0);
  }
  if (op == "process|restart") windows::restart_program();
  pending->send(false, full + " is not available in this build");
}

// ---- the window host the core uses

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
      gtk_window_present(GTK_WINDOW(w->window));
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
};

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

}  // namespace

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
  WebKitWebsiteDataManager* mgr = nullptr;
  if (s.opts.data_dir) {
    const auto data = (*s.opts.data_dir / "data").string();
    const auto cache = (*s.opts.data_dir / "cache").string();
    mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                          nullptr);
  } else {
    mgr = webkit_website_data_manager_new_ephemeral();
  }
  s.ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", mgr, nullptr));
  g_object_unref(mgr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(s.ctx);
  for (const char* scheme : {"halm", "asset", "mcpapp"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
  }
  webkit_web_context_register_uri_scheme(s.ctx, "halm", serve_app, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(s.ctx, "asset", serve_asset_file, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(s.ctx, "mcpapp", serve_mcpapp, nullptr, nullptr);
  if (s.opts.automation) {
    webkit_web_context_set_automation_allowed(s.ctx, TRUE);
    g_signal_connect(s.ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  static Host host;
  if (!windows::set_host(&host)) hostlog::line("[halm:startup] app handle registered twice \u2014 a second setup()?");
  return {};
}

std::expected<void, std::string> create_main_window() {
  WindowSpec spec;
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
  spec.app = true;
  spec.menu = true;
  spec.automation = S().opts.automation;
  if (!make_window(spec)) return std::unexpected(std::string("the main window could not be created"));
  return {};
}

int run() {
  gtk_main();
  return 0;
}

void emit(std::string_view event, std::string_view payload_json) {
  std::string e(event), p(payload_json);
  post([e, p] { emit_to_all(e, p); });
}

bool channel_send(const std::string& label, std::uint64_t channel_id, std::string_view payload_json) {
  std::string p(payload_json);
  return on_main_wait([&] {
    auto* w = find(label);
    if (!w || !w->app || current_origin(w) != config::kAppOrigin) return false;
    eval_js(w, fmt::format("window.__halmIpcDeliver && window.__halmIpcDeliver.channel({}, {});", channel_id, p));
    return true;
  });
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
