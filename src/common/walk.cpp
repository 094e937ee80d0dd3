#include "common/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/os_io.h"

namespace halm::walk {

namespace {

struct Child {
  std::string name;
  unsigned char type;  // d_type
  std::optional<FileStat> stat;
};

// Path text joined by hand: a std::filesystem::path would parse every entry's components.
std::string join(const std::string& dir, const std::string& name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p += dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

FileStat file_stat(const struct stat& st) {
  return FileStat{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size};
}

struct Frame {
  std::string path;
  std::size_t depth;
  dev_t dev;
  ino_t ino;
  std::vector<Child> children;
  std::size_t next = 0;
};

Kind kind_of_mode(mode_t m) {
  if (S_ISREG(m)) return Kind::File;
  if (S_ISDIR(m)) return Kind::Dir;
  if (S_ISLNK(m)) return Kind::Symlink;
  return Kind::Other;
}

Kind kind_of_dtype(unsigned char t) {
  switch (t) {
    case DT_REG: return Kind::File;
    case DT_DIR: return Kind::Dir;
    case DT_LNK: return Kind::Symlink;
    default: return Kind::Other;
  }
}

void report(const ErrorSink& on_error, const std::filesystem::path& p, int code, std::string text = {}) {
  if (!on_error) return;
  on_error(Error{p, code, text.empty() ? os_io::os_error_text(code) : std::move(text)});
}

// Reads the whole listing of one folder and closes it again. `follow` allows a
// link at the path itself (the root, or a followed link). With `parent`, the
// folder opened must sit directly in that one: a folder on the way swapped
// for a link since its parent was listed would lead the path elsewhere.
bool read_listing(Frame& f, bool follow, const Options& opts, const ErrorSink& on_error,
                  const Frame* parent = nullptr) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(f.path.c_str(), flags);
  if (fd < 0) {
    report(on_error, f.path, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    report(on_error, f.path, errno);
    ::close(fd);
    return false;
  }
  if (parent) {
    // A folder that may be read but not searched has no ".." to ask; nothing
    // below it can be opened either, so only its names are ever seen.
    struct stat up {};
    const int got = ::fstatat(fd, "..", &up, 0) == 0 ? 0 : errno;
    if ((got != 0 && got != EACCES) || (got == 0 && (up.st_dev != parent->dev || up.st_ino != parent->ino))) {
      report(on_error, f.path, ESTALE, "folder changed while it was walked: " + f.path);
      ::close(fd);
      return false;
    }
  }
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    report(on_error, f.path, errno);
    ::close(fd);
    return false;
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) report(on_error, f.path, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Child c{e->d_name, e->d_type, std::nullopt};
    if (opts.stat_files && (c.type == DT_REG || c.type == DT_UNKNOWN) && opts.stat_files(c.name)) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) c.stat = file_stat(st);
        if (c.type == DT_UNKNOWN) c.type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    f.children.push_back(std::move(c));
  }
  ::closedir(d);
  return true;
}

}  // namespace

bool walk(const std::filesystem::path& root, const Options& opts, const Visitor& visit, const ErrorSink& on_error) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    report(on_error, root, errno);
    return true;
  }
  struct stat lst {};
  const bool root_is_link = ::lstat(root.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  Entry top{root.native(), 0, kind_of_mode(st.st_mode), root_is_link, std::nullopt};
  if (top.kind == Kind::File && opts.stat_files && opts.stat_files(root.filename().native())) top.stat = file_stat(st);
  Visit v = visit(top);
  if (v == Visit::Stop) return false;
  if (top.kind != Kind::Dir || v == Visit::SkipDir || opts.max_depth == 0) return true;

  std::vector<Frame> stack;
  stack.push_back(Frame{root.native(), 0, st.st_dev, st.st_ino, {}, 0});
  if (!read_listing(stack.back(), true, opts, on_error)) return true;

  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.children.size()) {
      stack.pop_back();
      continue;
    }
    const Child& c = f.children[f.next++];
    Entry e{join(f.path, c.name), f.depth + 1, kind_of_dtype(c.type), false, c.stat};
    if (c.type == DT_UNKNOWN) {
      struct stat cst {};
      if (::lstat(e.path.c_str(), &cst) != 0) {
        report(on_error, e.path, errno);
        continue;
      }
      e.kind = kind_of_mode(cst.st_mode);
    }
    dev_t tdev = 0;
    ino_t tino = 0;
    if (e.kind == Kind::Symlink && opts.follow_links) {
      struct stat tst {};
      if (::stat(e.path.c_str(), &tst) == 0) {
        e.kind = kind_of_mode(tst.st_mode);
        e.followed_link = true;
        tdev = tst.st_dev;
        tino = tst.st_ino;
      }  // a dangling link stays a link
      if (e.followed_link && e.kind == Kind::Dir) {
        bool loop = false;
        for (const Frame& a : stack) loop = loop || (a.dev == tdev && a.ino == tino);
        if (loop) {
          report(on_error, e.path, ELOOP, "link loop: " + e.path + " leads back to a folder above it");
          continue;
        }
      }
    }
    v = visit(e);
    if (v == Visit::Stop) return false;
    if (e.kind != Kind::Dir || v == Visit::SkipDir || e.depth >= opts.max_depth) continue;
    Frame child{e.path, e.depth, 0, 0, {}, 0};
    // `f` may dangle once the stack grows; nothing below uses it.
    if (read_listing(child, e.followed_link, opts, on_error, e.followed_link ? nullptr : &f)) {
      if (e.followed_link && (child.dev != tdev || child.ino != tino)) {
        report(on_error, e.path, ESTALE, "folder changed while it was walked: " + e.path);
        continue;
      }
      stack.push_back(std::move(child));
    }
  }
  return true;
}

}  // namespace halm::walk
