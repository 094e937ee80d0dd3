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
#include <string>

namespace halm::walk {

enum class Kind { File, Dir, Symlink, Other };

struct Entry {
  std::filesystem::path path;  // the root joined with the names walked
  std::size_t depth = 0;       // 0 for the root
  Kind kind = Kind::Other;     // the entry's own type, or its target's when a link was followed
  bool followed_link = false;  // a link the walk followed (the root included)
};

struct Options {
  bool follow_links = false;
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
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
