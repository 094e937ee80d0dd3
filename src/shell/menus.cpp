// The main window's menu bar: application, editing and window items with
// their keyboard accelerators.
#include <cstring>

#include "app/hostlog.h"
#include "config/app_context.h"
#include "shell/shell_internal.h"

namespace halm::shell::detail {

namespace {

// Undo and Redo show whether they can act: the page is asked each time the Edit
// menu opens and answers "undo,redo" as two digits. While the menu is closed
// both stay on, so their accelerators keep reaching the page's own undo.
constexpr const char* kHistoryQuery =
    "(() => { const f = window.__halmHistoryState; if (!f) return '11'; const s = f(); return (s.undo ? '1' : '0') + (s.redo ? '1' : '0'); })()";

void on_history_state(GObject* view, GAsyncResult* res, gpointer data) {
  GtkWidget* menu = GTK_WIDGET(data);
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
  if (v && jsc_value_is_string(v) && gtk_widget_get_visible(menu)) {
    char* text = jsc_value_to_string(v);
    if (text && std::strlen(text) == 2) {
      gtk_widget_set_sensitive(GTK_WIDGET(g_object_get_data(G_OBJECT(menu), "halm-undo")), text[0] == '1');
      gtk_widget_set_sensitive(GTK_WIDGET(g_object_get_data(G_OBJECT(menu), "halm-redo")), text[1] == '1');
    }
    g_free(text);
  }
  if (v) g_object_unref(v);
  g_object_unref(menu);
}

void ask_history_state(GtkWidget* menu, gpointer d) {
  auto* w = static_cast<WindowRec*>(d);
  g_object_ref(menu);
  webkit_web_view_evaluate_javascript(w->view, kHistoryQuery, -1, nullptr, nullptr, nullptr, on_history_state, menu);
}

void reset_history_items(GtkWidget* menu, gpointer) {
  gtk_widget_set_sensitive(GTK_WIDGET(g_object_get_data(G_OBJECT(menu), "halm-undo")), TRUE);
  gtk_widget_set_sensitive(GTK_WIDGET(g_object_get_data(G_OBJECT(menu), "halm-redo")), TRUE);
}

// Undo and Redo reach every app window; one that cannot take the event is
// noted and the others still get it.
void emit_history(std::string_view payload) {
  emit_to_all("halm:menu-history", payload,
              [](const std::string& error) { hostlog::line("[halm:menu] history emit ERR: " + error); });
}

}  // namespace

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
    return item;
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
  // The desktop offers applications no services menu: the item is there, with nothing in it.
  GtkWidget* services = gtk_menu_item_new_with_mnemonic("_Services");
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(services), gtk_menu_new());
  gtk_widget_set_sensitive(services, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(app), services);
  sep(app);
  // Hiding is the program's own: every window of it, or every one but this,
  // goes to the task bar; Show All brings them all back.
  add(app, "_Hide Halm", GDK_KEY_h, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer) {
        for (auto& [label, rec] : S().windows) gtk_window_iconify(GTK_WINDOW(rec->window));
      }));
  add(app, "Hide _Others", GDK_KEY_h, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK), Cb([](GtkMenuItem*, gpointer d) {
        for (auto& [label, rec] : S().windows)
          if (rec != d) gtk_window_iconify(GTK_WINDOW(rec->window));
      }));
  add(app, "Show _All", 0, GdkModifierType(0), Cb([](GtkMenuItem*, gpointer) {
        for (auto& [label, rec] : S().windows) {
          gtk_window_deiconify(GTK_WINDOW(rec->window));
          gtk_widget_show(rec->window);
        }
      }));
  sep(app);
  add(app, "_Quit", GDK_KEY_q, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer) { quit_after_flush("Quit"); }));

  GtkWidget* edit = submenu("_Edit");
  GtkWidget* undo = add(edit, "_Undo", GDK_KEY_z, GDK_CONTROL_MASK, Cb([](GtkMenuItem*, gpointer) { emit_history("\"undo\""); }));
  GtkWidget* redo = add(edit, "_Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK),
      Cb([](GtkMenuItem*, gpointer) { emit_history("\"redo\""); }));
  g_object_set_data(G_OBJECT(edit), "halm-undo", undo);
  g_object_set_data(G_OBJECT(edit), "halm-redo", redo);
  g_signal_connect(edit, "show", G_CALLBACK(ask_history_state), w);
  g_signal_connect(edit, "hide", G_CALLBACK(reset_history_items), nullptr);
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

}  // namespace halm::shell::detail
