/*
 * Decides whether a path lies in the granted scope and turns it into a held folder plus the names
 * beneath it, which the file operations then open. A URI goes through file_uri_to_path, then
 * scope_candidate resolves its links, and place_beneath matches the result against the resolved
 * roots and holds the one that contains it. resolve_in_scope gives the verdict alone, while
 * place_in_scope also gives the descriptor. Separate helpers write paired enter and exit log lines
 * and run blocking work under a time limit.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/picked_files.h"
#include "app/platform_dirs.h"
#include "common/paths.h"
#include "common/held_dir.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/try.h"
#include "files/local_fs.h"
#include "files/path_parts.h"

namespace halm::files {

using detail::canonicalize;

// The text may lie in the local `buf`, so the return has to copy it into a std::string before the
// buffer goes away.
std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r answers a pointer that may or may not be buf.
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return s;
}

// Times before 1970 become 0, since the result is unsigned. The nanoseconds are cut, not rounded:
// 12 s and 345678901 ns give 12345.
std::uint64_t unix_ms(const struct timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

FsEnv current_fs_env() {
  // $HOME, else the account's home from the password database.
  return FsEnv{platform_dirs::home_dir(platform_dirs::process_env(), platform_dirs::user_profile_dir())};
}

std::expected<fs::path, std::string> file_uri_to_path(std::string_view uri, const FsEnv& env) {
  constexpr std::string_view kPrefix = "file://";
  HALM_TRY_VOID(held_dir::refuse_nul(uri, "file URI"));
  if (uri.size() <= 6 || !uri.starts_with(kPrefix))
    return std::unexpected(fmt::format("not a file:// URI: {}", text::cut_at_boundary(uri, 40)));
  std::string_view rest = uri.substr(kPrefix.size());
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (rest.size() >= 3 && rest[0] == '/' && is_alpha(rest[1]) && rest[2] == ':') rest.remove_prefix(1);
  return expand_home(rest, env);
}

// Replaces a leading "~" when it stands alone or before a slash or backslash. "~bob/x" stays as
// written, and so does "~" itself when no home is known.
fs::path expand_home(std::string_view text, const FsEnv& env) {
  if (env.home) {
    if (text == "~") return *env.home;
    // Both the tilde and the separator are cut off: joining "/a" to the home path would discard
    // the home, as an absolute right-hand side replaces the left one.
    if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\'))
      return *env.home / std::string(text.substr(2));
  }
  return fs::path(std::string(text));
}

std::string path_to_file_uri(const fs::path& p) {
  std::string t = text::lossy_utf8(p.native());
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool windowsish = t.size() >= 2 && ((is_alpha(t[0]) && t[1] == ':') || (t[0] == '\\' && t[1] == '\\'));
  if (windowsish)
    for (char& c : t)
      if (c == '\\') c = '/';
  return "file://" + t;
}

// Expects `p` to be resolved already: the home folder is canonicalized before the comparison, so a
// path that still runs through a link would not match it. An unknown or unresolvable home matches
// nothing.
bool is_root_or_home(const fs::path& p, const FsEnv& env) {
  if (!detail::parent_of(p)) return true;
  if (!env.home) return false;
  auto home = canonicalize(*env.home);
  if (!home) return false;
  return detail::split_path(*home).comps == detail::split_path(p).comps &&
         detail::split_path(*home).absolute == detail::split_path(p).absolute;
}

// A NUL would end the path early in a C call, so the text that was checked and the path the system
// sees would differ. The first root with one fails the whole call.
std::expected<void, std::string> refuse_nul_roots(const std::vector<std::string>& roots) {
  for (const auto& root : roots) HALM_TRY_VOID(held_dir::refuse_nul(root, "scope root"));
  return {};
}

namespace {

// The granted roots as they really are, "/" and the home folder left out.
std::vector<fs::path> canonical_roots(const std::vector<std::string>& roots, const FsEnv& env) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    auto canon = canonicalize(expand_home(root, env));
    // A root that does not resolve is dropped without an error, so one missing folder does not
    // spoil the other grants. Granting "/" or the home folder likewise opens nothing.
    if (!canon || is_root_or_home(*canon, env)) continue;
    out.push_back(std::move(*canon));
  }
  return out;
}

}  // namespace

// `candidate` must come from scope_candidate, since it is compared with resolved roots. Picked
// files are asked about first and need no root at all.
bool in_granted_roots(const fs::path& candidate, const std::vector<std::string>& roots, const FsEnv& env,
                      PickedFiles picked) {
  if (picked == PickedFiles::granted && picked_files::granted(candidate)) return true;
  for (const auto& root : canonical_roots(roots, env))
    if (paths::within(candidate, root)) return true;
  return false;
}

namespace {

// The path as the scope check sees it: links resolved, and for a path that
// does not exist yet its resolved folder with the final name.
std::expected<fs::path, std::string> scope_candidate(const fs::path& p, const std::vector<std::string>& roots,
                                                     FinalName final_name = FinalName::resolved) {
  HALM_TRY_VOID(held_dir::refuse_nul(p.native(), "path"));
  HALM_TRY_VOID(refuse_nul_roots(roots));
  // Relative paths are refused before any lookup, so the process's working directory has no say in
  // what is in scope.
  if (p.native().empty() || p.native().front() != '/')
    return std::unexpected(fmt::format("path \"{}\" is not absolute — not in any granted scope", p.native()));
  // With as_named, the last name is left unresolved, so a link stands for itself: /data/a/link
  // stays /data/a/link once /data/a is resolved, where the other mode yields its target. A path
  // without a final name has nothing to keep and is resolved whole in both modes.
  if (detail::exists_follow(p) && (final_name == FinalName::resolved || !detail::file_name_of(p))) {
    auto c = canonicalize(p);
    if (!c) return std::unexpected(fmt::format("canonicalize {}: {}", p.native(), c.error()));
    return std::move(*c);
  }
  // Also reached by a link whose target is missing, because exists_follow looks through it. Its
  // folder must still resolve, so a path with two or more missing levels fails here.
  auto parent = detail::parent_of(p);
  if (!parent) return std::unexpected(std::string("path has no parent"));
  auto cp = canonicalize(*parent);
  if (!cp) return std::unexpected(fmt::format("canonicalize parent {}: {}", parent->native(), cp.error()));
  fs::path candidate = std::move(*cp);
  if (auto name = detail::file_name_of(p)) candidate /= *name;
  return candidate;
}

// The count is of the roots as passed in, including those canonical_roots leaves out.
std::string out_of_scope(const fs::path& candidate, const std::vector<std::string>& roots) {
  return fmt::format("path {} not in any granted scope ({} roots)", candidate.native(), roots.size());
}

}  // namespace

// Checks the path and holds nothing. An operation that must act on the very entry checked uses
// place_in_scope instead.
std::expected<void, std::string> resolve_in_scope(const fs::path& p, const std::vector<std::string>& roots,
                                                  const FsEnv& env, PickedFiles picked) {
  fs::path candidate = HALM_TRY(scope_candidate(p, roots));
  if (in_granted_roots(candidate, roots, env, picked)) return {};
  return std::unexpected(out_of_scope(candidate, roots));
}

// Has three outcomes: nullopt when no folder contains the candidate, an error when one does but
// cannot be held, and the placed path otherwise. The first containing folder decides, and a
// failure there does not move on to the next.
std::optional<std::expected<ScopedPath, std::string>> place_beneath(const fs::path& candidate,
                                                                    const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    if (!paths::within(candidate, folder)) continue;
    auto held = held_dir::hold(folder);
    if (!held) return std::unexpected(errno_text(held.error()));
    // The folder itself may have been swapped since it was resolved.
    if (held->real != folder) return std::unexpected(errno_text(ESTALE));
    // The names left after the folder's own components: for the folder /data/docs, the candidate
    // /data/docs/a/b.txt gives "a" and "b.txt". A candidate equal to the folder gives an empty
    // list, which hold_placed_parent treats apart.
    const auto base = detail::split_path(folder).comps.size();
    auto comps = detail::split_path(candidate).comps;
    std::vector<std::string> names(comps.begin() + static_cast<std::ptrdiff_t>(base), comps.end());
    return ScopedPath{std::move(*held), std::move(names), candidate};
  }
  return std::nullopt;
}

std::expected<ScopedPath, std::string> place_in_scope(const fs::path& p, const std::vector<std::string>& roots,
                                                      const FsEnv& env, PickedFiles picked, FinalName final_name) {
  fs::path candidate = HALM_TRY(scope_candidate(p, roots, final_name));
  // The optional says whether a root contains the path, the expected inside it whether that root
  // could be held. A root that matches but cannot be held ends the call, without falling back to
  // the picked files.
  if (auto placed = place_beneath(candidate, canonical_roots(roots, env))) {
    if (!*placed) return std::unexpected(fmt::format("open {}: {}", candidate.native(), placed->error()));
    return std::move(**placed);
  }
  if (picked == PickedFiles::granted && picked_files::granted(candidate)) {
    // A picked file is reached from its own folder, and only by its name.
    auto where = held_dir::split(candidate);
    if (where) {
      // With the parent as the one folder to match, the placed path has a single name beneath it.
      // If the split or the match gives nothing, control falls through to the out-of-scope error.
      auto placed = place_beneath(candidate, {where->parent});
      if (placed && !*placed) return std::unexpected(fmt::format("open {}: {}", candidate.native(), placed->error()));
      if (placed) return std::move(**placed);
    }
  }
  return std::unexpected(out_of_scope(candidate, roots));
}

std::expected<held_dir::Fd, int> open_placed(const ScopedPath& at, int flags) {
  return held_dir::open_beneath(at.base.fd.get(), at.names, flags);
}

// Gives the folder and the name that an operation on a directory entry needs, such as a rename.
// The names "a", "b", "c.txt" open a/b beneath the held folder and leave "c.txt" as the entry.
std::expected<PlacedEntry, int> hold_placed_parent(const ScopedPath& at) {
  if (!at.names.empty()) {
    std::vector<std::string> up(at.names.begin(), at.names.end() - 1);
    auto dir = HALM_TRY(held_dir::open_beneath(at.base.fd.get(), up, O_PATH | O_DIRECTORY));
    return PlacedEntry{std::move(dir), at.names.back()};
  }
  // No names means the granted folder is itself the entry, so its parent, which may lie outside
  // the grant, has to be held instead.
  auto where = held_dir::split(at.real);
  if (!where) return std::unexpected(EINVAL);
  auto parent = HALM_TRY(held_dir::hold(where->parent));
  // The name there must still be the folder that was checked and held.
  struct stat named {}, held {};
  if (::fstatat(parent.fd.get(), where->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (::fstat(at.base.fd.get(), &held) != 0) return std::unexpected(errno);
  // Device and inode together identify a file, so a different folder now standing under the same
  // name is caught and reported as stale.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return std::unexpected(ESTALE);
  return PlacedEntry{std::move(parent.fd), where->name};
}

// ---------------------------------------------------------------- operation log

std::string fs_path_id(std::string_view bytes) {
  // A running hash over the bytes: the multiplication wraps at 64 bits and makes the order of the
  // bytes matter. It gives log lines a short, repeatable id in place of the full path.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x1000000001b3ULL;
  }
  // Folds the upper half into the lower by xor, so both halves reach the 32 bits kept. The format
  // pads to eight digits: 0x2a prints as 0000002a.
  auto folded = static_cast<std::uint32_t>(h ^ (h >> 32));
  return fmt::format("{:08x}", folded);
}

// The log gets a hash and the final name, not the folders above. A URI that does not parse is
// hashed as its raw text, so repeats of it still share an id.
FsIdentity fs_log_identity(std::string_view uri, const FsEnv& env) {
  auto p = file_uri_to_path(uri, env);
  if (!p) return {fs_path_id(uri), "<bad-uri>"};
  auto name = detail::file_name_of(*p);
  return {fs_path_id(p->native()), name ? text::lossy_utf8(*name) : std::string("-")};
}

// The returned record has to be handed to log_fs_exit, which repeats its run, id and name so that
// the two lines can be paired, and measures from its start time.
FsOpLog log_fs_enter(std::string_view op, std::string_view uri, const std::optional<std::string>& run,
                     std::string_view extra, const FsEnv& env) {
  FsOpLog log;
  log.op = std::string(op);
  // A missing and an empty run are both written as "-", so the field is not left blank.
  log.run = run && !run->empty() ? *run : std::string("-");
  auto ident = fs_log_identity(uri, env);
  log.id = std::move(ident.id);
  log.name = std::move(ident.name);
  hostlog::line(fmt::format("[halm:fs] {} ENTER run={} id={} name={}{}{}", log.op, log.run, log.id, log.name,
                            extra.empty() ? "" : " ", extra));
  // Taken after the line is written, so the time spent logging the entry is not counted in dur_ms.
  log.started = std::chrono::steady_clock::now();
  return log;
}

void log_fs_exit(const FsOpLog& log, const std::expected<void, std::string>& outcome, std::string_view ok_extra) {
  // The steady clock does not jump when the system time is set, so the duration cannot come out
  // negative.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - log.started)
                .count();
  if (outcome)
    hostlog::line(fmt::format("[halm:fs] {} EXIT ok run={} id={} name={} dur_ms={}{}{}", log.op, log.run, log.id,
                              log.name, ms, ok_extra.empty() ? "" : " ", ok_extra));
  else
    hostlog::line(fmt::format("[halm:fs] {} EXIT err run={} id={} name={} dur_ms={} err={}", log.op, log.run,
                              log.id, log.name, ms, outcome.error()));
}

// ---------------------------------------------------------------- bounded run

std::expected<std::string, std::string> run_fs_blocking(std::string_view label,
                                                         std::function<std::expected<std::string, std::string>()> work,
                                                         std::chrono::milliseconds limit) {
  // A finished run yields the work's own answer, which may itself be an error. The branches below
  // deal with a run that did not finish.
  auto r = runtime::run_blocking(std::move(work), limit);
  if (r) return std::move(*r);
  if (r.error().why != runtime::TaskEnded::Why::TimedOut)
    return std::unexpected(fmt::format("{} worker did not run to completion: {}", label,
                                       r.error().what.value_or("unknown failure")));
  // Whole seconds, cut down: a limit of 2500 ms is reported as 2s.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return std::unexpected(fmt::format(
      "the {} timed out after {}s and may not have completed — the system never answered. Try the Downloads "
      "folder, or grant Halm access in System Settings → Privacy & Security → Files and Folders. (On macOS a "
      "folder with no permission grant blocks the {} with no dialog to approve.)",
      label, secs, label));
}

}  // namespace halm::files
