// Showing a project folder in the desktop's file manager.
#include <gio/gio.h>

#include <fmt/format.h>

#include "common/try.h"
#include "projects/paths.h"

namespace halm::projects {

namespace {

// The file manager's own reveal call; false when no file manager answers.
bool show_items_over_dbus(const std::string& uri) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::string file_uri(const fs::path& p) {
  GFile* f = g_file_new_for_path(p.c_str());
  char* uri = g_file_get_uri(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return out;
}

}  // namespace

std::expected<void, std::string> show_in_folder(std::string_view folder_path) {
  auto folder = HALM_TRY(check_project_folder(folder_path));
  if (show_items_over_dbus(file_uri(folder))) return {};
  // No file manager on the bus: open the parent folder with the default handler
  // (a URI handed to GIO, never a command line).
  fs::path parent = folder.has_parent_path() ? folder.parent_path() : folder;
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(file_uri(parent).c_str(), nullptr, &err)) {
    std::string msg = err && err->message ? err->message : "no handler";
    g_clear_error(&err);
    return std::unexpected(fmt::format("explorer: {}", msg));
  }
  return {};
}

}  // namespace halm::projects
