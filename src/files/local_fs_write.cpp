#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/atomic_write.h"
#include "common/base64.h"
#include "common/try.h"
#include "files/local_fs.h"
#include "files/path_parts.h"

namespace halm::files {

namespace {

// Closes a descriptor when it goes out of reach.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<void, std::string> local_fs_write_file(std::string_view uri, const std::vector<std::string>& roots,
                                                     std::string_view content,
                                                     const std::optional<std::string>& encoding, const FsEnv& env) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));
  HALM_TRY_VOID(resolve_in_scope(path, roots, env));

  auto parent = detail::parent_of(path);
  if (parent && !parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);
    if (ec) return std::unexpected(fmt::format("create_dir_all {}: {}", parent->native(), ec.message()));
  }

  // The bytes go to the resolved file: writing through a link replaces the
  // file it points to and leaves the link in place.
  fs::path target;
  if (auto canon = detail::canonicalize(path)) {
    target = std::move(*canon);
  } else {
    if (!parent) return std::unexpected(fmt::format("path has no parent: {}", path.native()));
    auto name = detail::file_name_of(path);
    if (!name) return std::unexpected(fmt::format("path has no file name: {}", path.native()));
    auto cp = detail::canonicalize(*parent);
    if (!cp) return std::unexpected(fmt::format("canonicalize parent {}: {}", parent->native(), cp.error()));
    target = *cp / *name;
  }
  if (!resolve_in_scope(target, roots, env))
    return std::unexpected(fmt::format("write target escapes allowed scope: {} resolves to {}, outside the granted roots",
                                       path.native(), target.native()));

  std::optional<mode_t> old_mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) old_mode = st.st_mode & 07777;

  std::string decoded;
  std::string_view bytes = content;
  if (encoding && *encoding == "base64") {
    auto d = base64::decode(content);
    if (!d) return std::unexpected(fmt::format("base64 decode: {}", d.error()));
    decoded = std::move(*d);
    bytes = decoded;
  }

  if (auto w = atomic_write(target, bytes); !w)
    return std::unexpected(fmt::format("write {}: {}", target.native(), w.error().message()));

  if (old_mode && ::chmod(target.c_str(), *old_mode) != 0)
    return std::unexpected(fmt::format("restore permissions {}: {}", target.native(), errno_text(errno)));
  return {};
}

std::expected<std::string, std::string> local_fs_mkdir(std::string_view uri, const std::vector<std::string>& roots,
                                                       const FsEnv& env) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));

  // Only absolute paths without "." or ".." steps: every missing level is then
  // a plain name created below the checked anchor and cannot climb out of it.
  const std::string& raw = path.native();
  if (raw.empty() || raw.front() != '/')
    return std::unexpected(fmt::format("path \"{}\" is not absolute — not in any granted scope", raw));
  {
    std::size_t i = 0;
    while (i <= raw.size()) {
      std::size_t j = raw.find('/', i);
      if (j == std::string::npos) j = raw.size();
      std::string_view c(raw.data() + i, j - i);
      if (c == "." || c == "..")
        return std::unexpected(
            fmt::format("path \"{}\" has a \".\" or \"..\" step — not in any granted scope", raw));
      i = j + 1;
    }
  }

  auto parts = detail::split_path(path);
  std::size_t anchor_len = parts.comps.size();
  while (!detail::exists_follow(detail::join_parts(parts.absolute, parts.comps, anchor_len))) {
    if (anchor_len == 0) return std::unexpected(std::string("path has no existing ancestor"));
    --anchor_len;
  }
  fs::path anchor = detail::join_parts(parts.absolute, parts.comps, anchor_len);
  auto canon = detail::canonicalize(anchor);
  if (!canon) return std::unexpected(fmt::format("canonicalize {}: {}", anchor.native(), canon.error()));

  bool granted = false;
  for (const auto& root : roots) {
    auto croot = detail::canonicalize(expand_home(root, env));
    if (!croot || is_root_or_home(*croot, env)) continue;
    if (path_within(*canon, *croot)) {
      granted = true;
      break;
    }
  }
  if (!granted)
    return std::unexpected(fmt::format("path {} not in any granted scope ({} roots)", raw, roots.size()));

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("{} already exists as a file", raw));

  auto fail = [&](int err) { return std::unexpected(fmt::format("mkdir {}: {}", raw, errno_text(err))); };
  // The canonical anchor holds no link; each level below it is created and
  // entered without following links, so a link swapped in cannot redirect it.
  Fd dir(::open(canon->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return fail(errno);
  for (std::size_t i = anchor_len; i < parts.comps.size(); ++i) {
    const std::string& name = parts.comps[i];
    if (::mkdirat(dir.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno);
    Fd next(::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return fail(errno == ELOOP ? ENOTDIR : errno);
    dir = std::move(next);
  }
  return path_to_file_uri(path);
}

std::expected<void, std::string> local_fs_move(std::string_view src, std::string_view dst,
                                               const std::vector<std::string>& roots, const FsEnv& env) {
  fs::path from = HALM_TRY(file_uri_to_path(src, env));
  fs::path to = HALM_TRY(file_uri_to_path(dst, env));
  HALM_TRY_VOID(resolve_in_scope(from, roots, env));
  HALM_TRY_VOID(resolve_in_scope(to, roots, env));
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0)
    return std::unexpected(fmt::format("destination already exists: {}", to.native()));
  if (auto parent = detail::parent_of(to); parent && !parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);
  }
  // The kernel refuses to replace: a destination that appeared since the
  // check above is never overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(fmt::format("rename {} → {}: {}", from.native(), to.native(), errno_text(errno)));
  return {};
}

}  // namespace halm::files
