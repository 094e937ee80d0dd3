/*
 * Replaces a file's content by writing a temporary beside it and renaming that over the target.
 * atomic_write splits a path into a held folder and a file name, and atomic_write_at does the work
 * relative to that folder's descriptor. Whether the folder lies in the app's data tree decides the
 * extras: inside it, stale temporaries are swept first and the folder is synced after the rename;
 * elsewhere both are left out and log lines are written instead. A process-wide test hook, guarded
 * by a mutex, can run just before the rename.
 */
#include "app/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/paths.h"
#include "common/os_io.h"
#include "common/text.h"

namespace halm {
namespace fs = std::filesystem;

namespace {

class AtomicWriteCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "atomic_write"; }
  std::string message(int ev) const override {
    if (ev == static_cast<int>(AtomicWriteError::no_parent_dir)) return "secret file has no parent dir";
    return "atomic write error";
  }
  // Lets callers compare a no_parent_dir error with std::errc::invalid_argument without knowing
  // this category.
  std::error_condition default_error_condition(int ev) const noexcept override {
    if (ev == static_cast<int>(AtomicWriteError::no_parent_dir)) return std::errc::invalid_argument;
    return std::error_condition(ev, *this);
  }
};

struct Hook {
  std::mutex m;
  std::function<void(const fs::path&)> fn;
};
// The object is never deleted, so the reference stays valid even while other statics are being
// destroyed at exit.
Hook& hook() {
  static auto* h = new Hook;
  return *h;
}

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// Tests each distinct root twice, as given and with links resolved, since the parent may be a
// resolved path: with /data linking to /mnt/data, a parent /mnt/data/x matches only the second
// test. A root that can't be resolved, for instance because it doesn't exist yet, counts only as
// given.
bool parent_is_inside(const fs::path& parent) {
  std::vector<fs::path> roots;
  for (auto r : {platform_dirs::app_data_dir(), platform_dirs::app_data_root()}) {
    if (r && std::find(roots.begin(), roots.end(), *r) == roots.end()) roots.push_back(*r);
  }
  for (const auto& root : roots) {
    if (paths::within(parent, root)) return true;
    std::error_code ec;
    auto canon = fs::canonical(root, ec);
    if (!ec && paths::within(parent, canon)) return true;
  }
  return false;
}

// Removes this target's temporaries older than a minute. Old and new name
// forms both start with "." + name + ".".
void sweep_stale(int dir_fd, const std::string& prefix) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Opens the folder anew instead of using dir_fd, because fdopendir takes over the descriptor and
  // closedir closes it, while the caller still needs dir_fd.
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    ::close(list_fd);
    return;
  }
  // Names are collected before any removal, so the folder doesn't change under readdir.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& raw : names) {
    // The lossy form serves the suffix test and the log; file calls use the raw bytes, which may
    // not be valid UTF-8.
    auto name = text::lossy_utf8(raw);
    if (!raw.starts_with(prefix) || name.size() < 4 || !name.ends_with(".tmp")) continue;
    struct stat st {};
    // A link is judged by its own age, not by that of its target.
    if (::fstatat(dir_fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto& m = st.st_mtim;
    if (m.tv_sec > now.tv_sec || (m.tv_sec == now.tv_sec && m.tv_nsec > now.tv_nsec)) continue;  // from the future
    // Whole seconds, with one borrowed when the nanoseconds run negative: now 100.2 and modified
    // 40.5 give 100 - 40 - 1 = 59, so the file is kept.
    std::int64_t age = now.tv_sec - m.tv_sec - (now.tv_nsec < m.tv_nsec ? 1 : 0);
    if (age < 60) continue;
    if (::unlinkat(dir_fd, raw.c_str(), 0) == 0) {
      hostlog::line("[halm:save] stale-tmp SWEPT name=" + name + " age_s=" + std::to_string(age));
    } else {
      // errno is read first, since building the log line could overwrite it.
      auto ec = last_errno();
      hostlog::line("[halm:save] stale-tmp SWEEP FAILED name=" + name + " age_s=" + std::to_string(age) +
                    " err=" + ec.message());
    }
  }
}

void phase_line(std::string_view phase, const std::string& id, const std::string& name) {
  hostlog::line("[halm:save] atomic-write phase=" + std::string(phase) + " id=" + id + " name=" + name);
}

// Makes the rename itself durable. Best effort: some file systems refuse to
// fsync a directory, and by now the new content is already in place.
void fsync_dir(int dir_fd) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

const std::error_category& atomic_write_category() {
  // Error codes compare categories by address, so there must be only this one instance.
  static const AtomicWriteCategory cat;
  return cat;
}

std::error_code make_error_code(AtomicWriteError e) { return {static_cast<int>(e), atomic_write_category()}; }

void atomic_write_testing::set_before_rename_hook(std::function<void(const fs::path&)> fn) {
  auto& h = hook();
  std::lock_guard g(h.m);
  h.fn = std::move(fn);
}

std::expected<void, std::error_code> atomic_write(const fs::path& path, std::string_view bytes, WriteOptions opts) {
  // "dir/name/" names the same file as "dir/name".
  fs::path target = path;
  while (target.native().size() > 1 && target.native().ends_with('/')) target = fs::path(target.native().substr(0, target.native().size() - 1));
  // The loop above keeps a lone "/", which is refused here, as is an empty path.
  if (target.empty() || target == target.root_path()) return std::unexpected(make_error_code(AtomicWriteError::no_parent_dir));
  fs::path parent = target.parent_path();
  // A bare file name has no parent part and is written in the current directory.
  auto dir = held_dir::hold(parent.empty() ? fs::path(".") : parent);
  if (!dir) return std::unexpected(std::error_code(dir.error(), std::generic_category()));
  return atomic_write_at(*dir, target.filename().native(), bytes, opts);
}

std::expected<void, std::error_code> atomic_write_at(const held_dir::Held& dir, const std::string& file_name,
                                                     std::string_view bytes, WriteOptions opts) {
  // The name is used relative to the held folder, so a slash or ".." could lead out of it.
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string::npos)
    return std::unexpected(make_error_code(AtomicWriteError::no_parent_dir));
  // A name that isn't valid UTF-8 is replaced by "secret" in the log and in the temporary's name;
  // the rename still targets file_name itself.
  std::string name = "secret";
  if (text::validate_utf8(file_name)) name = file_name;

  bool inside = parent_is_inside(dir.real);
  std::string id = hostlog::path_id(dir.real);
  if (inside) {
    sweep_stale(dir.fd.get(), held_dir::temp_prefix(name));
  } else {
    hostlog::line("[halm:save] atomic-write EXTERNAL parent id=" + id + " name=" + name +
                  " bytes=" + std::to_string(bytes.size()) +
                  " \xE2\x80\x94 stale-tmp sweep + dir-fsyncs SKIPPED (#921)");
  }

  held_dir::ReplaceOptions ro;
  // An explicit mode wins over secret: mode 0640 with secret set gives 0640. With neither, 0666 is
  // passed and not marked exact.
  ro.mode = opts.mode ? *opts.mode : opts.secret ? 0600 : 0666;
  ro.exact_mode = opts.mode || opts.secret;
  std::function<void(const fs::path&)> fn;
  {
    auto& h = hook();
    std::lock_guard g(h.m);
    // Copied under the lock and called after it is released, so a hook may itself call
    // set_before_rename_hook without deadlock.
    fn = h.fn;
  }
  // A fresh short name every time; O_EXCL refuses to write through anything
  // planted there, and the rename is relative to the held folder.
  ro.before_rename = [&](const std::string& tmp) {
    if (!inside) {
      phase_line("tmp-synced", id, name);
      phase_line("dir-fsync-pre", id, name);
    }
    if (fn) fn(dir.real / tmp);
  };
  // Uses the same name as the temp_prefix call above, so a later sweep can find a temporary left
  // by an interrupted write.
  ro.temp = held_dir::temp_name(name);
  if (auto r = held_dir::replace(dir.fd.get(), file_name, bytes, ro); !r) return std::unexpected(r.error());
  if (inside) {
    // Has to follow the replace, because it is the renamed directory entry that is to reach the
    // disk.
    fsync_dir(dir.fd.get());
  } else {
    phase_line("renamed", id, name);
    phase_line("dir-fsync-post", id, name);
  }
  return {};
}

}  // namespace halm
