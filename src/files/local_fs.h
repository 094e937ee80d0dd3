// The page's reach into the user's own files: every command names its target
// by a file URI and carries the folders the user granted; nothing outside them
// is read or changed. No grant list is kept here: each call brings its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/held_dir.h"

namespace halm::files {

namespace fs = std::filesystem;

// What a call resolves afresh: the home directory ("~" in URIs and roots).
struct FsEnv {
  std::optional<fs::path> home;
};
// $HOME (through platform_dirs), else the account's home from the password database.
FsEnv current_fs_env();

// ---- URIs, home expansion, scope
std::expected<fs::path, std::string> file_uri_to_path(std::string_view uri, const FsEnv& env);
fs::path expand_home(std::string_view text, const FsEnv& env);
std::string path_to_file_uri(const fs::path& p);
bool is_root_or_home(const fs::path& p, const FsEnv& env);
// Whether a file the user picked in a native dialog counts as granted beside
// the roots: for reading, writing and revealing that one file, never for
// listing, searching, moving or trashing.
enum class PickedFiles { refused, granted };
std::expected<void, std::string> resolve_in_scope(const fs::path& p, const std::vector<std::string>& roots,
                                                  const FsEnv& env, PickedFiles picked = PickedFiles::refused);
// Whether a canonical path lies in one of the granted roots (neither "/" nor
// the home folder ever counts as one), or is a picked file where those count.
bool in_granted_roots(const fs::path& candidate, const std::vector<std::string>& roots, const FsEnv& env,
                      PickedFiles picked = PickedFiles::refused);
// A path in scope as it was checked: the granted folder it lies in (or a
// picked file's own folder), held, and the plain names leading from there to
// it. Everything done to the path starts from the held folder and never
// through a link, so a link flipped after the check cannot lead outside.
struct ScopedPath {
  held_dir::Held base;
  std::vector<std::string> names;  // none: the granted folder itself
  fs::path real;                   // the checked path, links resolved
};
// With FinalName::as_named a link as the last name is the entry placed, not
// what it points to (what trashing it moves).
enum class FinalName { resolved, as_named };
std::expected<ScopedPath, std::string> place_in_scope(const fs::path& p, const std::vector<std::string>& roots,
                                                      const FsEnv& env, PickedFiles picked = PickedFiles::refused,
                                                      FinalName final_name = FinalName::resolved);
// Places the canonical `candidate` beneath the first of the canonical
// `folders` it lies in (the folder itself included); none when it lies in
// none of them. The error is the system's text for a folder that would not hold.
std::optional<std::expected<ScopedPath, std::string>> place_beneath(const fs::path& candidate,
                                                                    const std::vector<fs::path>& folders);
// Opens the placed path with open(2)'s `flags`; the error is errno.
std::expected<held_dir::Fd, int> open_placed(const ScopedPath& at, int flags);
// The placed path's folder held, with its name there: the folder is reached
// beneath the granted one, or for the granted folder itself its parent is held
// and checked to hold that very folder. The error is errno.
struct PlacedEntry {
  held_dir::Fd dir;
  std::string name;
};
std::expected<PlacedEntry, int> hold_placed_parent(const ScopedPath& at);
// "scope root holds a NUL byte" for the first root that would be cut short.
std::expected<void, std::string> refuse_nul_roots(const std::vector<std::string>& roots);

// ---- operation log
struct FsIdentity {
  std::string id;
  std::string name;
};
std::string fs_path_id(std::string_view bytes);
FsIdentity fs_log_identity(std::string_view uri, const FsEnv& env);

struct FsOpLog {
  std::string run;
  std::string id;
  std::string name;
  std::chrono::steady_clock::time_point started;
  std::string op;
};
FsOpLog log_fs_enter(std::string_view op, std::string_view uri, const std::optional<std::string>& run,
                     std::string_view extra, const FsEnv& env);
// Writes the EXIT line: ok with `ok_extra`, or err with the error text.
void log_fs_exit(const FsOpLog& log, const std::expected<void, std::string>& outcome, std::string_view ok_extra);

// Runs `work` on the blocking pool and waits at most `limit`; the work is never
// cancelled, a late result is dropped.
inline constexpr std::chrono::seconds kFsTimeLimit{30};
std::expected<std::string, std::string> run_fs_blocking(std::string_view label,
                                                         std::function<std::expected<std::string, std::string>()> work,
                                                         std::chrono::milliseconds limit = kFsTimeLimit);

// ---- listing, status, reading
struct LocalFsEntry {
  std::string name;
  std::string uri;
  std::string kind;  // "dir" or "file"
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};
struct LocalFsStat {
  std::string kind;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};
std::string serialize_fs_entry(const LocalFsEntry& e);
std::string serialize_fs_entries(const std::vector<LocalFsEntry>& v);
std::string serialize_fs_stat(const LocalFsStat& s);

inline constexpr std::uint32_t kListDefaultLimit = 10000;
std::expected<std::vector<LocalFsEntry>, std::string> local_fs_list_dir(std::string_view uri,
                                                                       const std::vector<std::string>& roots,
                                                                       bool recursive, std::uint32_t limit,
                                                                       const FsEnv& env);
std::expected<LocalFsStat, std::string> local_fs_stat(std::string_view uri, const std::vector<std::string>& roots,
                                                      const FsEnv& env);
std::expected<std::string, std::string> local_fs_read_file(std::string_view uri,
                                                           const std::vector<std::string>& roots,
                                                           const std::optional<std::string>& encoding,
                                                           const FsEnv& env);

// ---- search and hash
struct LocalFsSearchHit {
  std::string uri;
  std::string snippet;
  std::uint32_t line_number = 0;
};
inline constexpr std::uint32_t kSearchDefaultLimit = 200;
inline constexpr std::uint64_t kSearchMaxFileBytes = 5 * 1024 * 1024;
std::string serialize_search_hits(const std::vector<LocalFsSearchHit>& hits);
// Full Unicode lower-case mapping (one character may become several).
std::string lower_full(std::string_view utf8);
// A line of at most 200 bytes as is; longer ones cut on a character boundary plus "…".
std::string search_snippet(std::string_view line);
std::expected<std::vector<LocalFsSearchHit>, std::string> local_fs_search(std::string_view uri,
                                                                         const std::vector<std::string>& roots,
                                                                         std::string_view query,
                                                                         std::uint32_t limit, const FsEnv& env);
std::expected<std::string, std::string> local_fs_hash_file(std::string_view uri,
                                                           const std::vector<std::string>& roots,
                                                           const FsEnv& env);
// Many files per call (the cleanup scan's candidates): each answered on its own,
// in the order given, with its digest or its error; one file's failure never
// fails the others. Bounded: at most kHashFilesMaxCount files, and a file read
// past kHashFilesMaxBytes is refused.
struct LocalFsFileHash {
  std::string uri;
  std::string sha256;  // hex, when hashed
  std::string error;   // when not
};
inline constexpr std::size_t kHashFilesMaxCount = 1024;
inline constexpr std::uint64_t kHashFilesMaxBytes = 100ull * 1024 * 1024;
std::expected<std::vector<LocalFsFileHash>, std::string> local_fs_hash_files(const std::vector<std::string>& uris,
                                                                            const std::vector<std::string>& roots,
                                                                            const FsEnv& env);
std::string serialize_file_hashes(const std::vector<LocalFsFileHash>& hashes);

// ---- write, mkdir, move
std::expected<void, std::string> local_fs_write_file(std::string_view uri, const std::vector<std::string>& roots,
                                                     std::string_view content,
                                                     const std::optional<std::string>& encoding, const FsEnv& env);
// Answers the file URI of the requested folder.
std::expected<std::string, std::string> local_fs_mkdir(std::string_view uri, const std::vector<std::string>& roots,
                                                       const FsEnv& env);
std::expected<void, std::string> local_fs_move(std::string_view src, std::string_view dst,
                                               const std::vector<std::string>& roots, const FsEnv& env);

// ---- trash and reveal
std::expected<void, std::string> local_fs_trash(std::string_view uri, const std::vector<std::string>& roots,
                                                const FsEnv& env);
std::expected<void, std::string> local_fs_show_in_folder(std::string_view uri, const std::vector<std::string>& roots,
                                                         const FsEnv& env);
// Opens a file of a granted folder in the application the desktop names for
// its type (the file's URI handed to GIO, as xdg-open does; no shell).
std::expected<void, std::string> local_fs_open_file(std::string_view uri, const std::vector<std::string>& roots,
                                                    const FsEnv& env);
// Moves the entry `name` of the held folder `dir` into the user's freedesktop
// trash, writing its info record; `real` is where it is, for that record. The
// entry moved is the one the folder holds now, never a path read again.
std::expected<void, std::string> trash_entry(int dir, const std::string& name, const fs::path& real);
// Asks the file manager to show the item selected; falls back to opening the folder.
std::expected<void, std::string> reveal_path(const fs::path& p);

// ---- shared low-level helpers
// Milliseconds since 1970 from a status time; 0 before the epoch.
std::uint64_t unix_ms(const struct timespec& ts);
// Reads a whole file; the error is the system's text.
std::expected<std::string, std::string> read_whole_file(const fs::path& p);
// Reads a whole file that must be UTF-8; failures read "read <shown>: <error>".
std::expected<std::string, std::string> read_whole_text(const fs::path& p, std::string_view shown);
// Reads an open descriptor to its end and closes it.
std::expected<std::string, std::string> read_open_file(int fd);
// The system's message for an errno value, bare: these commands show the
// platform's wording without the number the project and journal texts carry.
std::string errno_text(int err);

}  // namespace halm::files
