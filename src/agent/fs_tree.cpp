/*
 * Removes folder trees, creates temporary folders and copies files, working from open folder
 * descriptors where it can, so that a path renamed midway does not redirect the work. remove_tree
 * finds the parent folder and passes on to remove_tree_at, which walks down and up with a stack of
 * Level records instead of recursion. Before a folder is emptied or stepped back into, its device
 * and inode are compared with those noted earlier. The removals report error text, the other
 * functions plain errno values.
 */
#include "agent/fs_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/os_io.h"
#include "common/try.h"

namespace halm::agent::fs_tree {

using held_dir::Fd;

// A symbolic link as the last component is followed here, while open_dir_at refuses one.
std::expected<Fd, int> open_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

std::expected<Fd, int> open_dir_at(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

namespace {

std::unexpected<std::string> fail(int e) { return std::unexpected(os_io::os_error_text(e)); }

// Device and inode together identify a folder whatever its name is; a failed fstat counts as a
// mismatch.
bool same_dir(int fd, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// One folder on the way down: who it is, its name in its parent, and the
// sub-folders of its listing still to be removed.
struct Level {
  dev_t dev;
  ino_t ino;
  std::string name;
  std::vector<std::string> subdirs;
};

// Lists the folder once: everything but folders is unlinked at once, the
// folders' names are kept for later. Vanished entries are passed over.
std::expected<void, std::string> clear_files(int fd, Level& level) {
  // closedir also closes the descriptor it reads from, so the listing gets a duplicate and the
  // caller's stays open. Both share one read position, hence the rewind.
  const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return fail(errno);
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(dup_fd);
    return fail(e);
  }
  ::rewinddir(d);
  // Names are collected and unlinked after the listing ends, so the folder does not change under
  // readdir.
  std::vector<std::string> files;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(err);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (e->d_type == DT_DIR) {
      level.subdirs.emplace_back(e->d_name);
    } else if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not report a type. Links are not followed, so a link to a folder is
      // unlinked like a file.
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) level.subdirs.emplace_back(e->d_name);
      else files.emplace_back(e->d_name);
    } else {
      files.emplace_back(e->d_name);
    }
  }
  for (const auto& f : files)
    if (::unlinkat(fd, f.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
  return {};
}

}  // namespace

// Works depth first. For "a" holding file "f" and folder "b/c": "f" is unlinked, "b" and "c" are
// entered, then "c", "b" and "a" are removed in that order. A missing name is an error here,
// unlike in remove_tree.
std::expected<void, std::string> remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail(errno);
    return {};
  }
  auto top = open_dir_at(dir_fd, name);
  if (!top) return fail(top.error());
  // The name may have been given to another folder between the fstatat and the open; that one must
  // not be emptied.
  if (!same_dir(top->get(), st.st_dev, st.st_ino)) return fail(ESTALE);
  Fd cur = std::move(*top);
  std::vector<Level> path;
  path.push_back(Level{st.st_dev, st.st_ino, name, {}});
  if (auto r = clear_files(cur.get(), path.back()); !r) return r;

  while (true) {
    // This reference is valid only until the stack grows or shrinks, so it is taken anew on each
    // round.
    Level& here = path.back();
    if (!here.subdirs.empty()) {
      const std::string sub = std::move(here.subdirs.back());
      here.subdirs.pop_back();
      struct stat sst {};
      if (::fstatat(cur.get(), sub.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(errno);
      }
      if (!S_ISDIR(sst.st_mode)) {  // replaced since it was listed
        if (::unlinkat(cur.get(), sub.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
        continue;
      }
      auto child = open_dir_at(cur.get(), sub);
      if (!child) return fail(child.error());
      if (!same_dir(child->get(), sst.st_dev, sst.st_ino)) return fail(ESTALE);
      // Only the current folder is kept open, so a deep tree does not use up descriptors; the way
      // back is through "..".
      cur = std::move(*child);
      path.push_back(Level{sst.st_dev, sst.st_ino, sub, {}});
      if (auto r = clear_files(cur.get(), path.back()); !r) return r;
      continue;
    }
    // This folder is empty now: step back up and remove it there.
    const std::string done = std::move(here.name);
    path.pop_back();
    if (path.empty()) {
      cur = Fd();
      if (::unlinkat(dir_fd, done.c_str(), AT_REMOVEDIR) != 0) return fail(errno);
      return {};
    }
    const int up = ::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (up < 0) return fail(errno);
    Fd parent(up);
    // A folder moved away while it was emptied must not lead the removal elsewhere.
    if (!same_dir(parent.get(), path.back().dev, path.back().ino)) return fail(ESTALE);
    cur = std::move(parent);
    if (::unlinkat(cur.get(), done.c_str(), AT_REMOVEDIR) != 0) return fail(errno);
  }
}

std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // A path with a trailing slash, such as "a/b/", has an empty filename and is refused as well.
  if (name.empty() || name == "." || name == "..") return fail(EINVAL);
  auto parent = open_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  if (!parent) return parent.error() == ENOENT ? std::expected<void, std::string>() : fail(parent.error());
  struct stat st {};
  // A target that is already gone counts as removed, as does a missing parent above. Other errors
  // are left for remove_tree_at to meet and report.
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return {};
  return remove_tree_at(parent->get(), name.native());
}

std::expected<std::string, int> make_temp_dir_at(int dir_fd, std::string_view prefix) {
  // mkdirat tests and creates in one step, so a taken name shows up as EEXIST and only that leads
  // to another try.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = std::string(prefix) + HALM_TRY(held_dir::random_hex(8));
    if (::mkdirat(dir_fd, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::expected<void, int> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno);
  Fd src(in);
  struct stat st {};
  // Checked on the open descriptor, so the file tested is the file copied.
  if (::fstat(src.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // The copy lies in the data tree: the source's owner bits only (a
  // read-only source stays read-only), over an existing file too.
  const mode_t mode = st.st_mode & 0700;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return std::unexpected(errno);
  Fd dst(out);
  // open applies its mode only to a file it creates, and the umask may reduce it; this sets the
  // bits in both cases. A source of 0644 gives 0600.
  if (::fchmod(dst.get(), mode) != 0) return std::unexpected(errno);
  bool fallback = false;
  for (;;) {
    if (!fallback) {
      // Null offsets make the call advance both descriptors' own positions, so the read loop below
      // can take over midway without losing or repeating bytes. Each call asks for at most 1 GiB.
      const ssize_t n = ::copy_file_range(src.get(), nullptr, dst.get(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // These errors mean the call cannot serve this pair of files, so plain reads and writes take
      // over for the rest; others end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return std::unexpected(errno);
      fallback = true;
    }
    char buf[64 * 1024];
    const ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (int e = os_io::write_all(dst.get(), std::string_view(buf, static_cast<std::size_t>(n))); e != 0)
      return std::unexpected(e);
  }
}

}  // namespace halm::agent::fs_tree
