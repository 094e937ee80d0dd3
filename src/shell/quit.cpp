// Quitting: the page gets to put its last edits somewhere safe first. Its
// beforeunload handlers cannot do that, since nothing waits for the promises
// they start; so the shell calls the page's own flush and waits for its answer,
// for five seconds at most. A flush that fails or never answers still quits:
// the crash journal holds what reached it, and the next start replays it.
#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/single_instance.h"
#include "config/app_context.h"
#include "shell/shell_internal.h"

namespace halm::shell::detail {
namespace {

constexpr guint kFlushLimitMs = 5000;

// Awaits the page's flush; a page without one (not yet started) answers null.
constexpr const char* kFlushCall =
    "return await (window.__halmBeforeQuit ? window.__halmBeforeQuit() : null);";

struct QuitState {
  bool started = false;  // a quit was asked for; later requests change nothing
  bool done = false;
  guint timer = 0;
};
QuitState& Q() {
  static auto* q = new QuitState();
  return *q;
}

void finish(const std::string& how) {
  auto& q = Q();
  if (q.done) return;
  q.done = true;
  if (q.timer) g_source_remove(q.timer);
  q.timer = 0;
  hostlog::line("[halm:window] quitting: " + how);
  gtk_main_quit();
}

gboolean on_flush_timeout(gpointer) {
  Q().timer = 0;
  finish(fmt::format("the page's flush did not answer within {} ms; the crash journal keeps what reached it",
                     kFlushLimitMs));
  return G_SOURCE_REMOVE;
}

void on_flush_answered(GObject* src, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
  if (!v) {
    const std::string why = err ? err->message : "the script failed";
    if (err) g_error_free(err);
    finish("the page's flush failed (" + why + "); the crash journal keeps what reached it");
    return;
  }
  char* json = jsc_value_to_json(v, 0);
  const std::string answer = json ? json : "null";
  g_free(json);
  g_object_unref(v);
  finish("the page flushed " + answer);
}

}  // namespace

void quit_after_flush(std::string_view why) {
  auto& q = Q();
  if (q.started) {
    hostlog::line(fmt::format("[halm:window] {}: already quitting, waiting for the page's flush", why));
    return;
  }
  q.started = true;
  // A launch from now on waits for this process to go and then starts,
  // rather than handing over to a window about to close.
  single_instance::stop_listening();
  WindowRec* w = find("main");
  if (!w || !w->app || current_origin(w) != config::kAppOrigin) {
    finish(fmt::format("{} (no app page to flush)", why));
    return;
  }
  hostlog::line(fmt::format("[halm:window] {}: asking the page to flush first", why));
  q.timer = g_timeout_add(kFlushLimitMs, on_flush_timeout, nullptr);
  webkit_web_view_call_async_javascript_function(w->view, kFlushCall, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_flush_answered, nullptr);
}

}  // namespace halm::shell::detail
