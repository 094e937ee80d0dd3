#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/atomic_write.h"
#include "common/base64.h"
#include "common/held_dir.h"
#include "common/try.h"
#include "files/local_fs.h"
#include "files/path_parts.h"

namespace halm::files {

namespace {

// The folder of a placed path held beneath its granted folder, with where it
// is for the write's own record. `fail_text` words a failure from the
// system's text.
std::expected<std::pair<held_dir::Held, std::string>, std::string> hold_parent_in_scope(
    const ScopedPath& at, const std::function<std::string(std::string)>& fail_text) {
  auto entry = hold_placed_parent(at);
  if (!entry) return std::unexpected(fail_text(errno_text(entry.error())));
  auto where = held_dir::split(at.real);
  fs::path parent = where ? where->parent : at.real;
  return std::pair{held_dir::Held{std::move(entry->dir), std::move(parent)}, std::move(entry->name)};
}

}  // namespace

std::expected<void, std::string> local_fs_write_file(std::string_view uri, const std::vector<std::string>& roots,
                                                     std::string_view content,
                                                     const std::optional<std::string>& encoding, const FsEnv& env) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));
  // A file the user picked in the save dialog may be written wherever it lies.
  constexpr auto picked = PickedFiles::granted;
  HALM_TRY_VOID(resolve_in_scope(path, roots, env, picked));

  // The bytes go to the resolved file: writing through a link replaces the
  // file it points to and leaves the link in place. That file's folder is
  // reached beneath the granted one, so a link flipped since the check cannot
  // lead the write outside.
  auto at = HALM_TRY(place_in_scope(path, roots, env, picked));
  const fs::path target = at.real;
  auto parent = detail::parent_of(path);
  const fs::path shown_parent = parent ? *parent : target;
  auto [dir, name] = HALM_TRY(hold_parent_in_scope(at, [&](std::string err) {
    return fmt::format("create_dir_all {}: {}", shown_parent.native(), err);
  }));
  // An overwrite keeps the old file's permission bits.
  std::optional<mode_t> old_mode;
  struct stat st {};
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    old_mode = st.st_mode & 07777;

  std::string decoded;
  std::string_view bytes = content;
  if (encoding && *encoding == "base64") {
    auto d = base64::decode(content);
    if (!d) return std::unexpected(fmt::format("base64 decode: {}", d.error()));
    decoded = std::move(*d);
    bytes = decoded;
  }

  if (auto w = atomic_write_at(dir, name, bytes, WriteOptions{.mode = old_mode}); !w)
    return std::unexpected(fmt::format("write {}: {}", target.native(), w.error().message()));
  return {};
}

std::expected<std::string, std::string> local_fs_mkdir(std::string_view uri, const std::vector<std::string>& roots,
                                                       const FsEnv& env) {
  fs::path path = HALM_TRY(file_uri_to_path(uri, env));
  HALM_TRY_VOID(refuse_nul_roots(roots));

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

  if (!in_granted_roots(*canon, roots, env))
    return std::unexpected(fmt::format("path {} not in any granted scope ({} roots)", raw, roots.size()));

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("{} already exists as a file", raw));

  auto fail = [&](int err) { return std::unexpected(fmt::format("mkdir {}: {}", raw, errno_text(err))); };
  // The anchor is held and checked where it really is; each level below it
  // is created and entered without following links, so a link swapped in
  // cannot redirect it.
  auto anchor_dir = held_dir::hold(*canon);
  if (!anchor_dir) return fail(anchor_dir.error());
  if (!in_granted_roots(anchor_dir->real, roots, env))
    return std::unexpected(fmt::format("path {} not in any granted scope ({} roots)", raw, roots.size()));
  std::vector<std::string> missing(parts.comps.begin() + static_cast<std::ptrdiff_t>(anchor_len), parts.comps.end());
  if (auto made = held_dir::hold_below(*anchor_dir, missing, true); !made) return fail(made.error());
  return path_to_file_uri(path);
}

std::expected<void, std::string> local_fs_move(std::string_view src, std::string_view dst,
                                               const std::vector<std::string>& roots, const FsEnv& env) {
  fs::path from = HALM_TRY(file_uri_to_path(src, env));
  fs::path to = HALM_TRY(file_uri_to_path(dst, env));
  HALM_TRY_VOID(resolve_in_scope(from, roots, env));
  HALM_TRY_VOID(resolve_in_scope(to, roots, env));
  auto rename_text = [&](std::string err) { return fmt::format("rename {} → {}: {}", from.native(), to.native(), err); };
  // Both entries as named (a link moves as itself), each reached beneath its granted folder.
  auto from_in = HALM_TRY(place_in_scope(from, roots, env, PickedFiles::refused, FinalName::as_named));
  auto to_in = HALM_TRY(place_in_scope(to, roots, env, PickedFiles::refused, FinalName::as_named));
  auto [from_dir, from_name] = HALM_TRY(hold_parent_in_scope(from_in, rename_text));
  auto [to_dir, to_name] = HALM_TRY(hold_parent_in_scope(to_in, rename_text));
  struct stat st {};
  if (::fstatat(to_dir.fd.get(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(fmt::format("destination already exists: {}", to.native()));
  // The kernel refuses to replace: a destination that appeared since the
  // check above is never overwritten.
  if (::renameat2(from_dir.fd.get(), from_name.c_str(), to_dir.fd.get(), to_name.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(fmt::format("rename {} → {}: {}", from.native(), to.native(), errno_text(errno)));
  return {};
}

}  // namespace halm::files
