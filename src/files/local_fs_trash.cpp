#include <gio/gio.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/text.h"
#include "common/try.h"
#include "files/local_fs.h"
#include "files/path_parts.h"

namespace halm::files {

namespace {

template <class T>
struct GObj {
  T* p = nullptr;
  explicit GObj(T* x) : p(x) {}
  GObj(const GObj&) = delete;
  GObj& operator=(const GObj&) = delete;
  ~GObj() {
    if (p) g_object_unref(p);
  }
};

std::string take_error(GError* err) {
  std::string msg = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return msg;
}

constexpr int kRevealCallTimeoutMs = 5000;

// org.freedesktop.FileManager1.ShowItems on the session bus.
std::expected<void, std::string> show_items(const std::string& uri) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return std::unexpected(take_error(err));
  GObj<GDBusConnection> hold(bus);
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kRevealCallTimeoutMs,
      nullptr, &err);
  if (!reply) return std::unexpected(take_error(err));
  g_variant_unref(reply);
  return {};
}

}  // namespace

std::expected<void, std::string> trash_path(const fs::path& p) {
  GObj<GFile> file(g_file_new_for_path(p.c_str()));
  GError* err = nullptr;
  if (!g_file_trash(file.p, nullptr, &err)) return std::unexpected(take_error(err));
  return {};
}

std::expected<void, std::string> reveal_path(const fs::path& p) {
  GObj<GFile> file(g_file_new_for_path(p.c_str()));
  gchar* uri = g_file_get_uri(file.p);
  std::string item_uri = uri ? uri : "";
  g_free(uri);
  auto shown = show_items(item_uri);
  if (shown) return {};
  // No file manager on the bus: open the containing folder with the default handler.
  GObj<GFile> parent(g_file_get_parent(file.p));
  gchar* folder_uri = g_file_get_uri(parent.p ? parent.p : file.p);
  std::string folder = folder_uri ? folder_uri : "";
  g_free(folder_uri);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(folder.c_str(), nullptr, &err))
    return std::unexpected(fmt::format("{}; {}", shown.error(), take_error(err)));
  return {};
}

std::expected<void, std::string> local_fs_trash(std::string_view uri, const std::vector<std::string>& roots,
                                                const FsEnv& env) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));
  HALM_TRY_VOID(resolve_in_scope(path, roots, env));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("{} does not exist", text::lossy_utf8(path.native())));
  if (auto r = trash_path(path); !r)
    return std::unexpected(fmt::format("trash {}: {}", text::lossy_utf8(path.native()), r.error()));
  return {};
}

std::expected<void, std::string> local_fs_show_in_folder(std::string_view uri, const std::vector<std::string>& roots,
                                                         const FsEnv& env) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));
  HALM_TRY_VOID(resolve_in_scope(path, roots, env, PickedFiles::granted));
  if (auto r = reveal_path(path); !r) return std::unexpected(fmt::format("explorer: {}", r.error()));
  return {};
}

}  // namespace halm::files
