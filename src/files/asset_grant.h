// The shell serves the user's files by the asset scheme only from folders it
// was told about; the granted folders are one named part of that scope. This
// module checks the folders the page hands over and passes them to whoever
// keeps the scope (the shell, wired at start-up).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files/local_fs.h"

namespace halm::files {

// Called with the checked folders on every change; never called without one set.
using GrantedRootsListener = std::function<void(const std::vector<fs::path>&)>;
void set_granted_roots_listener(GrantedRootsListener f);

// The folders kept from `roots`: absolute, existing folders, canonical and
// without repeats; "/" and the home folder never count (as for every file
// command). A root holding a NUL byte refuses the whole list.
std::expected<std::vector<fs::path>, std::string> granted_asset_roots(const std::vector<std::string>& roots,
                                                                      const FsEnv& env);

// Checks `roots` and hands the kept folders to the listener; answers them.
std::expected<std::vector<fs::path>, std::string> set_granted_asset_roots(const std::vector<std::string>& roots,
                                                                          const FsEnv& env);

}  // namespace halm::files
