/*
 * Moves files to the desktop trash, shows them in the file manager and opens them with their
 * default application. local_fs_trash checks scope, confirms that the entry it checked is the one
 * about to move, and passes a folder descriptor and a name to trash_entry. That picks the trash on
 * the entry's own file system, writes the info record first and then renames the entry in,
 * removing the record if the move fails. Showing and opening check scope and then hand a URI to
 * GIO or the session bus.
 */
#include <gio/gio.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "app/platform_dirs.h"
#include "common/held_dir.h"
#include "common/os_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/try.h"
#include "files/local_fs.h"
#include "files/path_parts.h"

namespace halm::files {

namespace {

// Owns one GObject reference and drops it at the end of the scope. Copying is disabled because two
// owners would release the same reference twice. Null is accepted and left alone.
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

// Takes over the error and frees it, so the message has to be copied out first and `err` must not
// be used afterwards.
std::string take_error(GError* err) {
  std::string msg = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return msg;
}

// Bounds the wait for a file manager that does not answer. The timeout arrives as an error, and
// reveal_path then tries its fallback.
constexpr int kRevealCallTimeoutMs = 5000;

// org.freedesktop.FileManager1.ShowItems on the session bus.
std::expected<void, std::string> show_items(const std::string& uri) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return std::unexpected(take_error(err));
  GObj<GDBusConnection> hold(bus);
  // "^as" in the format below reads a string array up to its null end, so the closing nullptr is
  // required.
  const gchar* uris[] = {uri.c_str(), nullptr};
  // The call takes over the floating variant built for its arguments, so it needs no release here.
  // The reply does, although its content is not used.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kRevealCallTimeoutMs,
      nullptr, &err);
  if (!reply) return std::unexpected(take_error(err));
  g_variant_unref(reply);
  return {};
}

}  // namespace

namespace {

// Path= of an info record: the path's bytes with everything but unreserved
// characters and "/" percent-escaped.
std::string trash_info_path(std::string_view path) { return text::percent_encode(path, "/"); }

// Local time without a zone offset, in the form the record's DeletionDate line takes.
std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// A trash folder held, with the "files" and "info" folders inside it, and
// the folder its records' paths are relative to (none: absolute paths).
struct TrashDirs {
  held_dir::Held files;
  held_dir::Held info;
  std::optional<fs::path> top;
};

// `top` is passed through to trash_entry, where its presence decides between relative and absolute
// paths in the record.
std::expected<TrashDirs, int> hold_trash(const held_dir::Held& trash, std::optional<fs::path> top) {
  auto files = HALM_TRY(held_dir::hold_below(trash, {"files"}, true, 0700));
  auto info = HALM_TRY(held_dir::hold_below(trash, {"info"}, true, 0700));
  return TrashDirs{std::move(files), std::move(info), std::move(top)};
}

// The user's own trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::expected<TrashDirs, int> home_trash() {
  const auto env = platform_dirs::process_env();
  fs::path data;
  // A relative XDG_DATA_HOME is ignored as if unset. With no home folder either, the answer is
  // ENOENT, and trash_entry turns to the trash at the top of the file system.
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && x->front() == '/') data = *x;
  else if (auto home = current_fs_env().home) data = *home / ".local" / "share";
  else return std::unexpected(ENOENT);
  // The outcome is not examined because the next step holds the folder and fails if it could not
  // be made.
  std::error_code ec;
  fs::create_directories(data, ec);
  auto base = HALM_TRY(held_dir::hold(data));
  auto trash = HALM_TRY(held_dir::hold_below(base, {"Trash"}, true, 0700));
  return hold_trash(trash, std::nullopt);
}

// The trash at the top of the file system `dev` that the folder `dir` is on:
// "$top/.Trash/$uid" when the administrator made a sticky ".Trash" there,
// else "$top/.Trash-$uid", made on first use.
std::expected<TrashDirs, int> top_trash(int dir, dev_t dev) {
  // Works on a duplicate, since the climb replaces and closes `cur` while the caller still needs
  // its own descriptor.
  held_dir::Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!cur) return std::unexpected(errno);
  // Climbs through ".." until the parent is on another device or is the same folder, as it is at
  // "/". With a disk mounted at /mnt/usb, starting in /mnt/usb/a/b goes up to a, then to usb, and
  // stops there because /mnt has a different device.
  for (;;) {
    struct stat here {}, up {};
    if (::fstat(cur.get(), &here) != 0) return std::unexpected(errno);
    held_dir::Fd parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return std::unexpected(errno);
    if (::fstat(parent.get(), &up) != 0) return std::unexpected(errno);
    if (up.st_dev != dev || (up.st_ino == here.st_ino && up.st_dev == here.st_dev)) break;
    cur = std::move(parent);
  }
  // The path is needed only for the records, which name entries relative to this top folder.
  auto top_at = HALM_TRY(held_dir::location(cur.get()));
  held_dir::Held top{std::move(cur), top_at};
  const std::string uid = std::to_string(::getuid());
  // The folder must belong to this user and give group and others no permission: 0700 passes,
  // while 0750 leaves 050 under the mask and fails.
  auto owned_private = [](const held_dir::Held& h) {
    struct stat st {};
    return ::fstat(h.fd.get(), &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
  };
  struct stat shared {};
  // Not following links means a ".Trash" that is a link does not count as a directory here.
  if (::fstatat(top.fd.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX)) {
    // If the shared folder cannot be used, control falls through to the user's own one. For user
    // 1000 the two are .Trash/1000 and .Trash-1000.
    if (auto trash = held_dir::hold_below(top, {".Trash", uid}, true, 0700); trash && owned_private(*trash))
      return hold_trash(*trash, top.real);
  }
  auto trash = HALM_TRY(held_dir::hold_below(top, {".Trash-" + uid}, true, 0700));
  if (!owned_private(trash)) return std::unexpected(EPERM);
  return hold_trash(trash, top.real);
}

}  // namespace

// Moves the entry `name` of the open folder `dir`. `real` serves the record and the messages only,
// so it has to name that same entry.
std::expected<void, std::string> trash_entry(int dir, const std::string& name, const fs::path& real) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_text(errno));
  // Tried first, but kept only if its "files" folder is on the entry's device, because a rename
  // cannot cross file systems.
  auto trash = home_trash();
  struct stat files {};
  // An entry on another file system goes to that file system's own trash.
  if (!trash || ::fstat(trash->files.fd.get(), &files) != 0 || files.st_dev != st.st_dev)
    trash = top_trash(dir, st.st_dev);
  if (!trash)
    return std::unexpected(fmt::format("Unable to find or create trash directory for {}: {}",
                                       text::lossy_utf8(real.native()), errno_text(trash.error())));
  std::string recorded = real.native();
  // With the top folder /mnt/usb, the entry /mnt/usb/a/b.txt is recorded as "a/b.txt". The home
  // trash has no top, so its records keep the absolute path.
  if (trash->top && paths::within(real, *trash->top) && real != *trash->top)
    recorded = real.lexically_relative(*trash->top).native();
  const std::string record =
      "[Trash Info]\nPath=" + trash_info_path(recorded) + "\nDeletionDate=" + deletion_date() + "\n";
  // The info record, made exclusively, claims the name; a taken one moves on
  // to "name.2", "name.3" and so on.
  const int info_dir = trash->info.fd.get(), files_dir = trash->files.fd.get();
  for (int n = 1; n < 10000; ++n) {
    const std::string trashed = n == 1 ? name : fmt::format("{}.{}", name, n);
    const std::string info_name = trashed + ".trashinfo";
    const int info = ::openat(info_dir, info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (info < 0 && errno == EEXIST) continue;
    if (info < 0) return std::unexpected(errno_text(errno));
    held_dir::Fd info_fd(info);
    // Removes the record again so that none is left without its entry. The error is passed in as a
    // value because unlinkat may overwrite errno.
    auto unclaim = [&](int e) {
      ::unlinkat(info_dir, info_name.c_str(), 0);
      return std::unexpected(errno_text(e));
    };
    // The record is complete before the entry moves, so an entry in "files" has its original path
    // on file from the start.
    if (int e = os_io::write_all(info, record); e != 0) return unclaim(e);
    // Closing can still report a failed write, so it is checked. release() comes first, or
    // `info_fd` would close the same number again.
    if (::close(info_fd.release()) != 0) return unclaim(errno);
    // Refusing to replace protects an entry that sits in "files" without a record, which the
    // exclusive create above could not notice.
    int moved = ::renameat2(dir, name.c_str(), files_dir, trashed.c_str(), RENAME_NOREPLACE);
    // A file system that cannot refuse to replace: the claimed name is
    // checked free first, as the record claimed it.
    if (moved != 0 && errno == EINVAL) {
      struct stat taken {};
      if (::fstatat(files_dir, trashed.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
        // Set by hand so that a taken name ends in the same branch as a refused rename.
        errno = EEXIST;
      } else {
        moved = ::renameat(dir, name.c_str(), files_dir, trashed.c_str());
      }
    }
    if (moved == 0) return {};
    // Saved before the cleanup below can change it. EEXIST gives up this record and tries the next
    // number, while other errors end the attempt.
    const int e = errno;
    if (e != EEXIST) return unclaim(e);
    ::unlinkat(info_dir, info_name.c_str(), 0);
  }
  return std::unexpected(errno_text(EEXIST));
}

// Asks the file manager to select the item, and on failure opens its folder instead. If both fail,
// the two messages are joined.
std::expected<void, std::string> reveal_path(const fs::path& p) {
  GObj<GFile> file(g_file_new_for_path(p.c_str()));
  // GIO returns an allocated string, copied and then freed. Unlike path_to_file_uri it escapes
  // special characters, as other programs expect of a URI.
  gchar* uri = g_file_get_uri(file.p);
  std::string item_uri = uri ? uri : "";
  g_free(uri);
  auto shown = show_items(item_uri);
  if (shown) return {};
  // No file manager on the bus: open the containing folder with the default handler.
  GObj<GFile> parent(g_file_get_parent(file.p));
  // "/" has no parent, so it is opened itself.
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
  // What a link leads to must be in scope too, though the link itself is what moves.
  HALM_TRY_VOID(resolve_in_scope(path, roots, env));
  // Looks through links, so a link whose target is gone is reported as not existing and stays
  // where it is.
  if (!detail::exists_follow(path))
    return std::unexpected(fmt::format("{} does not exist", text::lossy_utf8(path.native())));
  // Picked files are refused here: picking a file grants its use, not its removal. as_named keeps
  // a final link unresolved, so the link is placed rather than its target.
  auto at = HALM_TRY(place_in_scope(path, roots, env, PickedFiles::refused, FinalName::as_named));
  // The entry checked is opened beneath the granted folder; the one moved must
  // be that very entry, taken from its folder held the same way.
  auto target = open_placed(at, O_PATH);
  if (!target) return std::unexpected(fmt::format("{} does not exist", text::lossy_utf8(path.native())));
  auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("trash {}: {}", text::lossy_utf8(path.native()), why));
  };
  auto entry = hold_placed_parent(at);
  if (!entry) return fail(errno_text(entry.error()));
  struct stat opened {}, named {};
  if (::fstat(target->get(), &opened) != 0) return fail(errno_text(errno));
  // Links are not followed, so a link is compared by its own identity and not by its target's.
  if (::fstatat(entry->dir.get(), entry->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_text(errno));
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return fail(errno_text(ESTALE));
  if (auto r = trash_entry(entry->dir.get(), entry->name, at.real); !r) return fail(r.error());
  return {};
}

std::expected<void, std::string> local_fs_show_in_folder(std::string_view uri, const std::vector<std::string>& roots,
                                                         const FsEnv& env) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));
  // Picked files are accepted for showing and opening, unlike for the trash, since neither changes
  // the file.
  HALM_TRY_VOID(resolve_in_scope(path, roots, env, PickedFiles::granted));
  if (auto r = reveal_path(path); !r) return std::unexpected(fmt::format("explorer: {}", r.error()));
  return {};
}

std::expected<void, std::string> local_fs_open_file(std::string_view uri, const std::vector<std::string>& roots,
                                                    const FsEnv& env) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));
  HALM_TRY_VOID(resolve_in_scope(path, roots, env, PickedFiles::granted));
  // Checked ahead of the launch so that a missing file gets its own message instead of the one
  // about applications.
  if (!detail::exists_follow(path))
    return std::unexpected(fmt::format("{} does not exist", text::lossy_utf8(path.native())));
  GObj<GFile> file(g_file_new_for_path(path.c_str()));
  gchar* raw = g_file_get_uri(file.p);
  std::string file_uri = raw ? raw : "";
  g_free(raw);
  GError* err = nullptr;
  // Success means the application was started, not that it managed to show the file.
  if (!g_app_info_launch_default_for_uri(file_uri.c_str(), nullptr, &err))
    return std::unexpected(fmt::format("no application opens it: {}", take_error(err)));
  return {};
}

}  // namespace halm::files
