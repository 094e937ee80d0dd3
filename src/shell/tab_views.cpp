// The browser canvas's tab views: one WebKitWebView per tab, laid over the
// main window's page at the bounds the page gives (CSS pixels of the page).
// They share the app's web context, so a site's sign-in window leaves its
// cookies for the tab, but nothing else of the app: their own content
// manager with no bridge, a navigation rule of their own for every frame,
// no permissions, downloads only where the user saves them. What the page
// reads of a tab (its text, the selection) is read in a script world of its
// own that the site's scripts cannot see.
#include <fmt/format.h>

#include <cmath>
#include <future>
#include <map>

#include "app/events.h"
#include "app/hostlog.h"
#include "app/http.h"
#include "app/startup.h"
#include "app/tab_views.h"
#include "common/wire.h"
#include "shell/shell_internal.h"

namespace halm::shell::detail {
namespace {

// The selection script, its message handler and the extraction call all have to name the same
// world. A handler registered for another world does not appear under
// window.webkit.messageHandlers in the script's own, and the post would then fail without a sign
// inside its try.
constexpr const char* kWorld = "halm-browser";

// Reports the selection to the shell as it changes (debounced), from the isolated world.
constexpr const char* kSelectionScript = R"JS(
(() => {
  let timer = 0, last = "";
  document.addEventListener("selectionchange", () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      const text = String(document.getSelection() || "").slice(0, 20000);
      if (text === last) return;
      last = text;
      try { window.webkit.messageHandlers.halmSelection.postMessage(text); } catch (e) {}
    }, 250);
  });
})();
)JS";

// The value of this expression is one JSON string, which extract parses. A document without a body
// or a selection gives empty strings instead of an exception, and the slices bound the size of the
// answer.
constexpr const char* kExtractScript = R"JS(
JSON.stringify({
  url: String(location.href),
  title: String(document.title || ""),
  text: String((document.body && document.body.innerText) || "").slice(0, 200000),
  selection: String(document.getSelection() || "").slice(0, 20000)
})
)JS";

// One open tab. create makes it with new and forget deletes it; in between, the same pointer sits
// in views() and is the user data of the signal handlers, so a record must not be moved or
// replaced while its view lives.
struct TabView {
  std::string tab_id;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // In logical pixels of the main window, as to_rect makes it. Changing it moves nothing by
  // itself: the overlay must be told to lay out again, and on_child_position then hands it over.
  GdkRectangle rect{0, 0, 0, 0};
  // Goes up with each popup asked for and is not lowered when one closes, so a name such as
  // browser_tab_a/popup-2 is not given twice by one record.
  unsigned popups = 0;
  // The address whose load failed: WebKit still shows and finishes an error
  // page for it, which is no page of the site to report. Cleared by the next
  // load the page asks for.
  std::string failed_uri;
};

// There is no lock: the map is reached from work handed to the main thread and from GTK and WebKit
// signal handlers, which run there too. New uses must keep to that thread.
std::map<std::string, TabView*>& views() {
  static std::map<std::string, TabView*> m;
  return m;
}

TabView* view_of(const std::string& tab_id) {
  auto it = views().find(tab_id);
  return it == views().end() ? nullptr : it->second;
}

bool is_tab_view(WebKitWebView* v) {
  for (auto& [id, t] : views())
    if (t->view == v) return true;
  return false;
}

WindowRec* main_window() { return find("main"); }

// The page's CSS pixels are the view's logical pixels times its zoom.
GdkRectangle to_rect(const tab_views::Bounds& b) {
  // Each value is rounded by itself: at zoom 1.5 a left edge of 101 and a width of 333 become
  // 151.5 and 499.5, so 152 and 500. Without a main window the zoom counts as 1.
  double zoom = 1.0;
  if (auto* m = main_window()) zoom = webkit_web_view_get_zoom_level(m->view);
  return GdkRectangle{static_cast<int>(std::lround(b.x * zoom)), static_cast<int>(std::lround(b.y * zoom)),
                      static_cast<int>(std::lround(b.width * zoom)), static_cast<int>(std::lround(b.height * zoom))};
}

// The overlay asks this when it places a child. TRUE says the rectangle is filled in; for a child
// that is no tab's view, FALSE leaves the placing to GTK's alignment rules.
gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer) {
  for (auto& [id, t] : views()) {
    if (GTK_WIDGET(t->view) != child) continue;
    *out = t->rect;
    return TRUE;
  }
  return FALSE;
}

void emit_event(const char* name, const std::string& payload) { events::emit(name, payload); }

std::string uri_of(WebKitWebView* v) {
  const char* u = webkit_web_view_get_uri(v);
  return u ? u : "";
}

std::string title_of(WebKitWebView* v) {
  const char* t = webkit_web_view_get_title(v);
  return t ? t : "";
}

// The format puts no quotes around its text fields, so json_string has to supply them along with
// the escaping. Title and address come from the site, and pasted in raw a single quote mark would
// break the payload.
void emit_navigated(TabView* t) {
  // The history's two ends go with each page, so the tab's Back and Forward can say whether they lead anywhere.
  emit_event("browser:navigated",
             fmt::format(R"({{"tabId":{},"url":{},"title":{},"canGoBack":{},"canGoForward":{}}})", wire::json_string(t->tab_id),
                         wire::json_string(uri_of(t->view)), wire::json_string(title_of(t->view)),
                         webkit_web_view_can_go_back(t->view) ? "true" : "false",
                         webkit_web_view_can_go_forward(t->view) ? "true" : "false"));
}

// failed_uri mutes the reports. If page A fails, on_load_failed stores A; the error page commits
// under A as well, so its finish stays silent. When page B commits, the addresses differ, the mark
// is cleared and B's finish is reported.
void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* t = static_cast<TabView*>(data);
  // A failed load still commits and finishes WebKit's own error page (or ends
  // on the page before): neither is news of the site. A page of another
  // address committing is.
  if (ev == WEBKIT_LOAD_COMMITTED && !t->failed_uri.empty() && uri_of(t->view) != t->failed_uri) t->failed_uri.clear();
  if (ev == WEBKIT_LOAD_FINISHED && t->failed_uri.empty()) emit_navigated(t);
}

// Catches the titles a page's script sets after loading. Those set while it loads would otherwise
// be reported here and again at the finish.
void on_title(WebKitWebView* v, GParamSpec*, gpointer data) {
  auto* t = static_cast<TabView*>(data);
  if (webkit_web_view_is_loading(v) || !t->failed_uri.empty()) return;  // the finished load reports it
  emit_navigated(t);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* t = static_cast<TabView*>(data);
  // A load stopped by the rules below, or replaced by the next one, is no failure of the page.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return FALSE;
  const std::string url = uri ? uri : "";
  t->failed_uri = url;
  hostlog::line(fmt::format("[halm:browser] tab={} load of {} failed: {}", t->tab_id, http::loggable_url(url),
                            error ? error->message : "unknown"));
  emit_event("browser:page-error", fmt::format(R"({{"tabId":{},"url":{},"message":{}}})", wire::json_string(t->tab_id),
                                               wire::json_string(url),
                                               wire::json_string(error ? error->message : "the page failed to load")));
  // FALSE lets WebKit go on to its error page; the address stored above keeps that page from being
  // reported as the tab's.
  return FALSE;
}

// Every frame of a tab: the web and the documents pages make of their own; the
// app's schemes, files and javascript: addresses never.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // This test has to come first: a response decision is not a navigation decision, so the cast
  // below would be wrong for it. FALSE, here and further down, leaves the choice to WebKit's
  // default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  const std::string url = uri ? uri : "";
  // New windows are decided where they are made (on_create).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  if (tab_views::tab_may_load(url)) return FALSE;
  hostlog::line(fmt::format("[halm:browser] tab={} refused a load of {}", static_cast<TabView*>(data)->tab_id,
                            http::loggable_url(url)));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* t = static_cast<TabView*>(data);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  const std::string url = uri ? uri : "";
  // Null tells WebKit to open no window. Past this test uri cannot be null, since a null one
  // became the empty string and has neither prefix.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return nullptr;
  auto* w = make_popup(view, fmt::format("browser_tab_{}/popup-{}", t->tab_id, ++t->popups), uri);
  return w ? GTK_WIDGET(w->view) : nullptr;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// A tab's download goes only where the user saves it, and is never opened.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  if (startup::test_mode()) {
    hostlog::line("[halm:browser] a tab's download was asked for (test mode: no dialog, nothing saved)");
    webkit_download_cancel(download);
    return TRUE;
  }
  WindowRec* m = main_window();
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new("Save download", m ? GTK_WINDOW(m->window) : nullptr,
                                                          GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dlg), TRUE);
  if (suggested && *suggested) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dlg), suggested);
  // This runs a nested main loop until the user answers, so other events of the app are still
  // handled meanwhile.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
    gchar* target = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dlg));
    webkit_download_set_destination(download, target);
    g_free(target);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(dlg);
  // TRUE whether saved or cancelled: on FALSE WebKit would choose a file in the user's download
  // folder by itself.
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // The signal belongs to the context the app shares, so downloads of other views arrive here too,
  // and one started without a view has none to give. Both are left as they are.
  WebKitWebView* v = webkit_download_get_web_view(download);
  if (!v || !is_tab_view(v)) return;
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// Clearing the selection arrives here as well, as an empty text, so whoever receives the event
// must take that as nothing selected.
gboolean on_selection(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* t = static_cast<TabView*>(data);
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    emit_event("browser:selection",
               fmt::format(R"({{"tabId":{},"url":{},"title":{},"text":{}}})", wire::json_string(t->tab_id),
                           wire::json_string(uri_of(t->view)), wire::json_string(title_of(t->view)),
                           wire::json_string(text ? text : "")));
    g_free(text);
  }
  // Each message is answered, even one that was no string: the script's postMessage returns a
  // promise that waits for the reply. The script does not use the value, so null will do.
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

// Drops the record and its hold on the content manager, but not the widget. t is gone afterwards,
// so a caller must first take from it what it still needs.
void forget(TabView* t) {
  views().erase(t->tab_id);
  if (t->ucm) g_object_unref(t->ucm);
  delete t;
}

// The methods hand their work to the main thread. All but extract wait until it is done, which is
// why their lambdas may capture arguments by reference; extract can give up waiting, so what it
// hands over is copied.
class TabHost final : public tab_views::Host {
 public:
  std::expected<void, std::string> create(const std::string& tab_id, const std::string& url, tab_views::Bounds b) override {
    return on_main_wait([&]() -> std::expected<void, std::string> {
      WindowRec* m = main_window();
      if (!m || !m->overlay) return std::unexpected(std::string("the main window is not open"));
      if (auto* t = view_of(tab_id)) {
        // Made twice (a page reloaded): the view it has goes to the new address.
        t->rect = to_rect(b);
        t->failed_uri.clear();
        webkit_web_view_load_uri(t->view, url.c_str());
        gtk_widget_queue_resize(m->overlay);
        return {};
      }
      // Done before the view is added, so that the overlay already asks on_child_position when it
      // first places it.
      ensure_signals(m);
      auto* t = new TabView();
      t->tab_id = tab_id;
      t->rect = to_rect(b);
      t->ucm = webkit_user_content_manager_new();
      // Top frame only, so selections inside embedded frames are not reported. The script posts
      // after 250 ms without a change: a drag that changes the selection every 50 ms sends one
      // text at its end.
      WebKitUserScript* sel = webkit_user_script_new_for_world(kSelectionScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kWorld,
                                                               nullptr, nullptr);
      webkit_user_content_manager_add_script(t->ucm, sel);
      webkit_user_script_unref(sel);
      webkit_user_content_manager_register_script_message_handler_with_reply(t->ucm, "halmSelection", kWorld);
      g_signal_connect(t->ucm, "script-message-with-reply-received::halmSelection", G_CALLBACK(on_selection), t);
      // Both are construct-only properties: they have to be given here and cannot be set later.
      t->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", S().ctx, "user-content-manager",
                                             t->ucm, nullptr));
      gtk_widget_set_name(GTK_WIDGET(t->view), fmt::format("browser_tab_{}", tab_id).c_str());
      WebKitSettings* st = webkit_web_view_get_settings(t->view);
      // The view was given no settings object and made its own, so these changes touch no other
      // view. With this one off, a script's window.open needs a user's action behind it.
      webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
      webkit_settings_set_enable_developer_extras(st, FALSE);
      webkit_settings_set_enable_media_stream(st, FALSE);
      // The handlers are connected before the first load starts; otherwise its policy decision or
      // its events could pass them by.
      g_signal_connect(t->view, "decide-policy", G_CALLBACK(on_decide_policy), t);
      g_signal_connect(t->view, "create", G_CALLBACK(on_create), t);
      g_signal_connect(t->view, "permission-request", G_CALLBACK(on_permission), nullptr);
      g_signal_connect(t->view, "load-changed", G_CALLBACK(on_load_changed), t);
      g_signal_connect(t->view, "load-failed", G_CALLBACK(on_load_failed), t);
      g_signal_connect(t->view, "notify::title", G_CALLBACK(on_title), t);
      // Entered before the overlay gets the widget, because on_child_position finds a view's
      // rectangle through the map.
      views()[tab_id] = t;
      gtk_overlay_add_overlay(GTK_OVERLAY(m->overlay), GTK_WIDGET(t->view));
      gtk_widget_show(GTK_WIDGET(t->view));
      webkit_web_view_load_uri(t->view, url.c_str());
      hostlog::line(fmt::format("[halm:browser] tab view browser_tab_{} opened on {}", tab_id, http::loggable_url(url)));
      return {};
    });
  }
  std::expected<void, std::string> set_bounds(const std::string& tab_id, tab_views::Bounds b) override {
    return with_view(tab_id, [&](TabView* t) {
      t->rect = to_rect(b);
      if (auto* m = main_window()) gtk_widget_queue_resize(m->overlay);
    });
  }
  std::expected<void, std::string> set_visible(const std::string& tab_id, bool visible) override {
    return with_view(tab_id, [&](TabView* t) { gtk_widget_set_visible(GTK_WIDGET(t->view), visible); });
  }
  std::expected<void, std::string> destroy(const std::string& tab_id) override {
    return with_view(tab_id, [&](TabView* t) {
      // Taken first, because forget deletes the record that holds it.
      GtkWidget* v = GTK_WIDGET(t->view);
      forget(t);
      gtk_widget_destroy(v);
      hostlog::line(fmt::format("[halm:browser] tab view browser_tab_{} closed", tab_id));
    });
  }
  std::expected<void, std::string> back(const std::string& tab_id) override {
    return with_view(tab_id, [](TabView* t) {
      // With no page to go back to, the call still answers success and nothing happens. A failure
      // mark is left to on_load_changed, which clears it when a page of another address commits.
      if (webkit_web_view_can_go_back(t->view)) webkit_web_view_go_back(t->view);
    });
  }
  std::expected<void, std::string> forward(const std::string& tab_id) override {
    return with_view(tab_id, [](TabView* t) {
      if (webkit_web_view_can_go_forward(t->view)) webkit_web_view_go_forward(t->view);
    });
  }
  std::expected<void, std::string> reload(const std::string& tab_id) override {
    return with_view(tab_id, [](TabView* t) {
      // Without this, a page that failed once would stay unreported after a good reload: it
      // commits under the very address in the mark, so on_load_changed would keep it. navigate
      // clears it for the same reason.
      t->failed_uri.clear();
      webkit_web_view_reload(t->view);
    });
  }
  std::expected<void, std::string> navigate(const std::string& tab_id, const std::string& url) override {
    return with_view(tab_id, [&](TabView* t) {
      t->failed_uri.clear();
      webkit_web_view_load_uri(t->view, url.c_str());
    });
  }
  std::expected<tab_views::Extract, std::string> extract(const std::string& tab_id, std::chrono::milliseconds limit) override {
    using Answer = std::expected<std::string, std::string>;
    // Shared by this call and the main thread: after a timeout this function has returned, and a
    // late answer must still find a living promise to go into.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    post([tab_id, promise] {
      TabView* t = view_of(tab_id);
      if (!t) return promise->set_value(std::unexpected(tab_views::no_view(tab_id)));
      webkit_web_view_evaluate_javascript(
          t->view, kExtractScript, -1, kWorld, nullptr, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer data) {
            // The C callback carries one plain pointer, so the shared_ptr travels in a heap copy.
            // This takes it over and frees it on each way out.
            std::unique_ptr<std::shared_ptr<std::promise<Answer>>> p(static_cast<std::shared_ptr<std::promise<Answer>>*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
              (*p)->set_value(std::unexpected(std::string(err ? err->message : "the page did not answer")));
              if (err) g_error_free(err);
              return;
            }
            char* s = jsc_value_to_string(v);
            (*p)->set_value(std::string(s ? s : "{}"));
            g_free(s);
            g_object_unref(v);
          },
          new std::shared_ptr<std::promise<Answer>>(promise));
    });
    // On the main thread the wait would block the very loop that has to run the posted work, and
    // could end only in the timeout.
    if (on_main()) return std::unexpected(std::string("extraction cannot wait on the main loop"));
    if (fut.wait_for(limit) != std::future_status::ready) return std::unexpected(std::string("the page did not answer in time"));
    auto a = fut.get();
    if (!a) return std::unexpected(a.error());
    auto v = wire::parse(*a);
    if (!v || !v->is_object()) return std::unexpected(std::string("the page's answer was not readable"));
    // A field that is missing or not a string reads as empty and does not fail the call.
    auto field = [&](const char* k) {
      const wire::Value* f = v->find(k);
      return f && f->is_string() ? f->str() : std::string();
    };
    return tab_views::Extract{field("url"), field("title"), field("text"), field("selection")};
  }

 private:
  // The common path of the short calls. Success means the tab had a view and fn ran, not that a
  // page loaded; that comes later through the events.
  template <class F>
  std::expected<void, std::string> with_view(const std::string& tab_id, F fn) {
    return on_main_wait([&]() -> std::expected<void, std::string> {
      TabView* t = view_of(tab_id);
      if (!t) return std::unexpected(tab_views::no_view(tab_id));
      fn(t);
      return {};
    });
  }
  void ensure_signals(WindowRec* m) {
    // The overlay is wired again when the main window has another one, but the context once: a
    // second connection would put the destination handler on each download twice.
    if (m->overlay == wired_) return;
    wired_ = m->overlay;
    g_signal_connect(m->overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
    if (!download_wired_) {
      download_wired_ = true;
      g_signal_connect(S().ctx, "download-started", G_CALLBACK(on_download_started), nullptr);
    }
  }
  GtkWidget* wired_ = nullptr;
  bool download_wired_ = false;
};

}  // namespace

void install_tab_view_host() {
  // Static because set_host is handed a bare pointer: the host lasts as long as the program.
  static TabHost host;
  if (!tab_views::set_host(&host)) hostlog::line("[halm:startup] tab-view host registered twice");
}

}  // namespace halm::shell::detail
