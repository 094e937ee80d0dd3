// The recursive directory walker: an explicit stack, depth first, each folder
// reported before its contents, entries in the order the file system lists
// them (no sorting), and one directory handle open at a time (a folder's
// listing is read whole and closed before anything below it is opened).
//
//   walk::walk(root, {}, [&](const walk::Entry& e) {
//     if (e.kind == walk::Kind::File) queue(e.path);
//     return walk::Visit::Continue;
//   });
//
// Links: the root itself is followed when it is a link; below it links are
// reported as links and not followed, unless `follow_links` is set. Then a
// link is reported as what it points to, and a link to a folder that is
// already open on the way down (same device and inode) is a loop: it is
// reported to `on_error` and not entered.
//
// Entries that cannot be read (permission denied, vanished) go to `on_error`
// when one is given, and the walk goes on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace halm::walk {

enum class Kind { File, Dir, Symlink, Other };

// The metadata a walk can read for files while it lists their folder (cheaper
// than a stat of the full path later).
struct FileStat {
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  std::int64_t ctime_sec = 0, ctime_nsec = 0;
  std::int64_t size = 0;
};

struct Entry {
  std::string path;            // the root's text joined with the names walked, "/" between
  std::size_t depth = 0;       // 0 for the root
  Kind kind = Kind::Other;     // the entry's own type, or its target's when a link was followed
  bool followed_link = false;  // a link the walk followed (the root included)
  std::optional<FileStat> stat;  // for files named by Options::stat_files, when it could be read
};

struct Options {
  bool follow_links = false;
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  // Regular files whose name it accepts get their metadata (the file's own,
  // links not followed) read while their folder is listed.
  std::function<bool(std::string_view name)> stat_files;
};

enum class Visit {
  Continue,  // go on (into the entry when it is a folder)
  SkipDir,   // do not enter this folder
  Stop,      // end the walk now
};

struct Error {
  std::filesystem::path path;
  int code = 0;      // errno, or ELOOP for a link loop
  std::string text;  // "<system message> (os error N)"
};

using Visitor = std::function<Visit(const Entry&)>;
using ErrorSink = std::function<void(const Error&)>;

// Walks `root`. Answers false when the visitor stopped the walk, true otherwise
// (also when the root itself could not be read, which goes to on_error).
bool walk(const std::filesystem::path& root, const Options& opts, const Visitor& visit, const ErrorSink& on_error = {});

}  // namespace halm::walk
