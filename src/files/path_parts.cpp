/*
 * Takes paths apart and rebuilds them as plain text, asks the system to resolve them, and lists or
 * walks folders through open descriptors. The parent and final-name helpers both build on
 * split_path, so they agree on which steps count. Listing a folder by path opens it and then
 * shares the descriptor-based reader with the walk. The walk keeps its own stack, and waiting
 * sub-folders share ownership of the descriptor of the folder they were found in.
 */
#include "files/path_parts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "files/local_fs.h"

namespace halm::files::detail {

// "/a//b/./c/" becomes absolute with a, b and c. A ".." step is kept, because removing it together
// with the name before it would give the wrong place when that name is a link.
PathParts split_path(const fs::path& p) {
  PathParts out;
  const std::string& s = p.native();
  out.absolute = !s.empty() && s.front() == '/';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string c = s.substr(i, j - i);
    if (!c.empty() && c != ".") out.comps.push_back(std::move(c));
    i = j + 1;
  }
  return out;
}

// `n` is how many leading components to use, and a larger `n` takes them all. With `n` 0 an
// absolute path gives "/" and a relative one the empty path.
fs::path join_parts(bool absolute, const std::vector<std::string>& comps, std::size_t n) {
  std::string s = absolute ? "/" : "";
  for (std::size_t i = 0; i < n && i < comps.size(); ++i) {
    if (i) s += '/';
    s += comps[i];
  }
  return fs::path(s);
}

// The parent of "/a" is "/", that of "a" is the empty path, and "/" has none. A final ".." is cut
// like a name, so "/a/.." gives "/a".
std::optional<fs::path> parent_of(const fs::path& p) {
  PathParts parts = split_path(p);
  if (parts.comps.empty()) return std::nullopt;
  return join_parts(parts.absolute, parts.comps, parts.comps.size() - 1);
}

std::optional<std::string> file_name_of(const fs::path& p) {
  PathParts parts = split_path(p);
  if (parts.comps.empty() || parts.comps.back() == "..") return std::nullopt;
  return parts.comps.back();
}

// Every component must exist. Given a null buffer, realpath allocates the result, which has to be
// freed here after copying.
std::expected<fs::path, std::string> canonicalize(const fs::path& p) {
  // realpath("") fails with ENOENT, as a missing path should.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::unexpected(errno_text(errno));
  fs::path out(r);
  std::free(r);
  return out;
}

// A link whose target is gone counts as not existing.
bool exists_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Opening "." anew also gives a readable descriptor when `dir_fd` was opened with O_PATH, as
// read_dir and walk_folders do; such a descriptor cannot be read itself.
std::expected<std::vector<DirEnt>, std::string> read_dir_at(int dir_fd) {
  // The folder read consumes a descriptor of its own.
  const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(errno_text(errno));
  DIR* d = ::fdopendir(own);
  if (!d) {
    // Saved first, since close may change errno.
    const int e = errno;
    ::close(own);
    return std::unexpected(errno_text(e));
  }
  std::vector<DirEnt> out;
  int dfd = ::dirfd(d);
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;  // end, or an entry the system failed to deliver: stop there
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEnt ent;
    ent.name = std::string(name);
    ent.is_link = S_ISLNK(st.st_mode);
    ent.is_dir = S_ISDIR(st.st_mode);
    ent.size = static_cast<std::uint64_t>(st.st_size);
    ent.mtime = st.st_mtim;
    out.push_back(std::move(ent));
  }
  ::closedir(d);
  return out;
}

std::expected<std::vector<DirEnt>, std::string> read_dir(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // Owns the descriptor until the listing has been made, then closes it.
  held_dir::Fd dir(fd);
  return read_dir_at(fd);
}

void walk_folders(held_dir::Fd start_fd, const fs::path& start, const std::function<bool()>& full,
                  const std::function<bool(const fs::path& path, const DirEnt& e, int dir_fd)>& descend) {
  // A folder waiting to be walked: its parent stays open until then (one per
  // level at most), so it is entered from where it was listed.
  struct Pending {
    // Null just for the start folder, which is already open as `first`.
    std::shared_ptr<held_dir::Fd> parent;
    std::string name;
    fs::path path;
  };
  auto first = std::make_shared<held_dir::Fd>(std::move(start_fd));
  std::vector<Pending> stack{{nullptr, {}, start}};
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    if (full()) return;
    std::shared_ptr<held_dir::Fd> dir = first;
    if (next.parent) {
      const int fd = ::openat(next.parent->get(), next.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      dir = std::make_shared<held_dir::Fd>(fd);
    }
    // Lets go of the parent once the child is open; the last waiting sibling to do so closes it,
    // unless it is the start folder, which `first` keeps open.
    next.parent.reset();
    auto ents = read_dir_at(dir->get());
    if (!ents) continue;
    for (const auto& e : *ents) {
      if (full()) break;
      fs::path child = next.path / e.name;
      if (descend(child, e, dir->get())) stack.push_back({dir, e.name, std::move(child)});
    }
  }
}

}  // namespace halm::files::detail
