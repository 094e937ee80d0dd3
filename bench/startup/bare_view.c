/* The baseline for the start-up bench: a bare GTK window with one WebKitGTK
 * web view showing a local page. It prints the wall-clock time (ms since the
 * epoch) at which the page has loaded, then, with --timing, a second line: the
 * page's own navigation timing as JSON (epoch ms), read once it has loaded.
 * It exits then; with "stay" it stays open until it is killed (the memory
 * bench measures it then).
 * usage: bare_view <page.html> [--timing] [stay] */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean timing = FALSE;
static gboolean stay = FALSE;

// The page's clock at navigation start and its marks after it, so the time
// before navigation (process, window and web process start) and the page's
// own work can be told apart.
static const char* TIMING_JS =
    "(() => { const t = performance.timing;"
    " const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-paint');"
    " return JSON.stringify({ origin: performance.timeOrigin, responseEnd: t.responseEnd, domInteractive: t.domInteractive,"
    " domContentLoaded: t.domContentLoadedEventEnd, load: t.loadEventStart,"
    " firstPaint: paint ? performance.timeOrigin + paint.startTime : null }); })()";

static void on_timing(GObject* view, GAsyncResult* res, gpointer data) {
  (void)data;
  GError* err = NULL;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
  if (v) {
    char* s = jsc_value_to_string(v);
    printf("%s\n", s);
    g_free(s);
    g_object_unref(v);
  } else {
    printf("{}\n");
    g_error_free(err);
  }
  fflush(stdout);
  if (!stay) gtk_main_quit();
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  (void)data;
  if (ev != WEBKIT_LOAD_FINISHED) return;
  printf("%lld\n", (long long)(g_get_real_time() / 1000));
  fflush(stdout);
  if (!timing) {
    if (!stay) gtk_main_quit();
    return;
  }
  webkit_web_view_evaluate_javascript(view, TIMING_JS, -1, NULL, NULL, NULL, on_timing, NULL);
}

int main(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--timing") == 0)
      timing = TRUE;
    else if (strcmp(argv[i], "stay") == 0)
      stay = TRUE;
    else
      argc = 0;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: %s <page.html> [--timing] [stay]\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // A module script on a file: page is a cross-origin fetch unless file pages may read files.
  if (timing) webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(view), TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gchar* uri = g_filename_to_uri(argv[1], NULL, NULL);
  webkit_web_view_load_uri(view, uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
