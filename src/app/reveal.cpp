/*
 * Opens a folder in the desktop's file manager by turning its path into a URI and trying two
 * routes in turn. The D-Bus call comes first; only if it fails does GIO launch the default
 * handler, and the first error is kept so that a double failure reports both. The calls are
 * synchronous, so the caller's thread blocks meanwhile.
 */
#include "app/reveal.h"

#include <gio/gio.h>

#include <fmt/format.h>

namespace halm::reveal {

namespace {

constexpr int kCallTimeoutMs = 5000;

// Takes ownership of the error: the message is copied before the free, so err must not be used
// afterwards.
std::string take_error(GError* err) {
  std::string msg = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return msg;
}

// org.freedesktop.FileManager1.ShowFolders over a connection of our own: the
// shared session-bus connection ends the whole process when the bus goes away,
// a private one only fails this call.
std::expected<void, std::string> show_folders_over_dbus(const std::string& uri) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) return std::unexpected(take_error(err));
  // The message-bus flag makes GIO register with the bus daemon, which calls to a named service
  // need.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!bus) return std::unexpected(take_error(err));
  // The "^as" format reads this array up to its null entry.
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowFolders", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      &err);
  // Closed before the reply is checked, so both outcomes release the connection; the null error
  // argument leaves the call's own err untouched.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::unexpected(take_error(err));
  g_variant_unref(reply);
  return {};
}

std::string file_uri(const std::filesystem::path& p) {
  GFile* f = g_file_new_for_path(p.c_str());
  char* uri = g_file_get_uri(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return out;
}

}  // namespace

std::expected<void, std::string> show_folder(const std::filesystem::path& folder) {
  const std::string uri = file_uri(folder);
  auto shown = show_folders_over_dbus(uri);
  if (shown) return {};
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
    return std::unexpected(fmt::format("explorer: {}; {}", shown.error(), take_error(err)));
  return {};
}

}  // namespace halm::reveal
