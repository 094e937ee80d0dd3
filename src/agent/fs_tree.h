// Folder work through directory descriptors, for the bot folders and their
// temporary siblings: nothing here follows a link below the folder it was
// handed, so a link planted inside a tree can neither redirect a removal nor
// a write.
//
//   auto bots = agent::fs_tree::open_dir(bots_root);                 // held_dir::Fd or errno
//   auto tmp = agent::fs_tree::make_temp_dir_at(bots->get(), ".halm-unpack-");
//   agent::fs_tree::remove_tree_at(bots->get(), *tmp);               // never past a link
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/held_dir.h"

namespace halm::agent::fs_tree {

// Opens a folder by path (links in the path followed). The error is errno.
std::expected<held_dir::Fd, int> open_dir(const std::filesystem::path& dir);
// Opens the folder `name` inside `dir_fd`; a link there is refused (ELOOP/ENOTDIR).
std::expected<held_dir::Fd, int> open_dir_at(int dir_fd, const std::string& name);

// Removes `name` inside `dir_fd` with everything below it. Links are removed,
// never followed; the walk keeps one folder open at a time and checks on the
// way back up that it returns to the folder it came from. The error is the
// first failure's os_error_text; what was removed before it stays removed.
std::expected<void, std::string> remove_tree_at(int dir_fd, const std::string& name);
// The same for a path: its parent is opened (links in the parent followed) and
// the last component removed as above. Nothing there is no error.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

// Creates a new folder `prefix` + 16 random hexadecimal digits inside `dir_fd`
// (0700: every such folder lies in the data tree; never an existing one)
// and answers its name. The error is errno.
std::expected<std::string, int> make_temp_dir_at(int dir_fd, std::string_view prefix);

// Copies the bytes of the regular file `from` into `to` (created or truncated,
// with the source's owner permission bits only); neither end is followed when
// it is a link. The error is errno.
std::expected<void, int> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace halm::agent::fs_tree
