// Where halm keeps its files on Linux.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halm::platform_dirs {

// Reads an environment variable; an empty value counts as unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;
EnvReader process_env();

std::optional<std::filesystem::path> home_dir(const EnvReader& env = process_env());
// $XDG_DATA_HOME or ~/.local/share, + the profile directory name. Creates nothing.
std::optional<std::filesystem::path> app_data_dir(const EnvReader& env = process_env());
// The data root: the same folder as app_data_dir here.
std::optional<std::filesystem::path> app_data_root(const EnvReader& env = process_env());
// app_data_dir()/rel, created (0700) with its parents on a best-effort basis.
std::optional<std::filesystem::path> app_data_subdir(std::string_view rel, const EnvReader& env = process_env());

}  // namespace halm::platform_dirs
