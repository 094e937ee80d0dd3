// Path pieces as the file commands see them: trailing slashes and "." steps
// carry no meaning, so "/a/b/" has the parent "/a" and the final name "b".
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/held_dir.h"

namespace halm::files::detail {

namespace fs = std::filesystem;

struct PathParts {
  bool absolute = false;
  std::vector<std::string> comps;  // no empty and no "." entries
};
PathParts split_path(const fs::path& p);
fs::path join_parts(bool absolute, const std::vector<std::string>& comps, std::size_t n);
std::optional<fs::path> parent_of(const fs::path& p);
// The final component unless it is "..".
std::optional<std::string> file_name_of(const fs::path& p);
// realpath(3); the error is the system's text.
std::expected<fs::path, std::string> canonicalize(const fs::path& p);
// True when stat (links followed) succeeds.
bool exists_follow(const fs::path& p);

// One folder entry as the folder read reports it, links not followed.
struct DirEnt {
  std::string name;
  bool is_link = false;
  bool is_dir = false;
  std::uint64_t size = 0;
  // The entry's own modification time; for anything but a link it is what
  // following the name would give, so a listing needs no second status call.
  struct timespec mtime {};
};
// The entries of the folder open as `dir_fd` (which stays open) in the
// system's order; entries whose own status cannot be read are left out. The
// error is the system's text.
std::expected<std::vector<DirEnt>, std::string> read_dir_at(int dir_fd);
// The same for the folder at `p`.
std::expected<std::vector<DirEnt>, std::string> read_dir(const fs::path& p);

// Walks the folders below the open folder `start_fd` (at `start`) depth first
// with an explicit stack, so no depth can exhaust the call stack. A folder's
// entries reach `descend` in the system's order with their paths and the
// folder they are in, open; the sub-folders it answers true for are walked
// after the folder, the last one first, each entered from its own folder
// without following a link, so a folder swapped for a link on the way is
// passed over rather than followed. Folders that cannot be listed are passed
// over. `full` ends the walk: it is asked before each folder is listed and
// before each entry.
void walk_folders(held_dir::Fd start_fd, const fs::path& start, const std::function<bool()>& full,
                  const std::function<bool(const fs::path& path, const DirEnt& e, int dir_fd)>& descend);

}  // namespace halm::files::detail
