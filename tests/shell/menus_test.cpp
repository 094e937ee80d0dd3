// The main window's menu bar, built on a private X server: its submenus and
// their items in order.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "shell/shell_internal.h"
#include "support/xvfb.h"

namespace {

std::string label_of(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "-";
  // The label belongs to the item, so it is copied before the underscores are removed.
  std::string text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  std::erase(text, '_');  // mnemonics
  return text;
}

std::vector<GtkWidget*> children_of(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  // Just the list is ours to free; the widgets in it stay with their container.
  g_list_free(list);
  return out;
}

TEST(AppMenu, SubmenusAndItemsInOrder) {
  halm::testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // DISPLAY has to be set before this, because GTK connects to the display here; gtk_init_check
  // reports a failure where gtk_init would end the program.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  halm::shell::detail::WindowRec w;
  w.label = "main";
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkAccelGroup* accel = gtk_accel_group_new();
  GtkWidget* bar = halm::shell::detail::build_menu(&w, accel);

  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  for (GtkWidget* top : children_of(bar)) {
    std::vector<std::string> items;
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top));
    // A top item without a submenu is still recorded, with no items.
    if (sub)
      for (GtkWidget* item : children_of(sub)) items.push_back(label_of(item));
    seen.emplace_back(label_of(top), items);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Halm", {"About Halm", "-", "Services", "-", "Hide Halm", "Hide Others", "Show All", "-", "Quit"}},
      {"Edit", {"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"}},
      {"Window", {"Minimize", "-", "Close Window"}},
  };
  // The lists are compared whole, so an added, missing or moved item or separator fails.
  EXPECT_EQ(seen, want);
  gtk_widget_destroy(bar);
  gtk_widget_destroy(w.window);
  // gtk_accel_group_new gives the caller its own reference, which destroying the window does not
  // drop.
  g_object_unref(accel);
}

}  // namespace
