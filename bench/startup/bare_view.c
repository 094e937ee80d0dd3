/* The baseline for the start-up bench: a bare GTK window with one WebKitGTK
 * web view showing a local page. It prints the wall-clock time (ms since the
 * epoch) at which the page has loaded, then exits; with "stay" it stays open
 * until it is killed (the memory bench measures it then).
 * usage: bare_view <page.html> [stay] */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static gboolean stay = FALSE;

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  (void)view;
  (void)data;
  if (ev != WEBKIT_LOAD_FINISHED) return;
  printf("%lld\n", (long long)(g_get_real_time() / 1000));
  fflush(stdout);
  if (!stay) gtk_main_quit();
}

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && g_str_equal(argv[2], "stay"))) {
    fprintf(stderr, "usage: %s <page.html> [stay]\n", argv[0]);
    return 2;
  }
  stay = argc == 3;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gchar* uri = g_filename_to_uri(argv[1], NULL, NULL);
  webkit_web_view_load_uri(view, uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
