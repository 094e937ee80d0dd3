// Project folders: where they live, what makes a folder a project, how folder
// arguments are verified, how page paths are confined, and whole-file writes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/platform_dirs.h"

namespace halm::projects {

namespace fs = std::filesystem;

// ".halm/project.json" inside the folder is a regular file (links followed).
bool is_project_dir(const fs::path& folder);

// Verifies a folder path from the page and answers its canonical form.
std::expected<fs::path, std::string> check_project_folder(std::string_view folder_path);

// Confines a relative path from the page to the project `root` (a canonical
// folder from check_project_folder). Answers root joined with rel as written.
std::expected<fs::path, std::string> resolve_in_project(const fs::path& root, std::string_view rel);

// Paths whose first real component is ".git" (hooks and config there run code)
// are refused for writes and deletions.
std::expected<void, std::string> refuse_git_dir(std::string_view rel);

// Replaces the whole file through a temporary sibling and a rename.
std::expected<void, std::error_code> write_project_file_atomic(const fs::path& target, std::string_view bytes);
// The temporary sibling's name for a given nanosecond stamp ("source.tmp.<ns>").
fs::path atomic_temp_path(const fs::path& target, std::int64_t nanos);

// The nearest project folder at or above the path, never above the home folder.
std::optional<fs::path> find_project_root(std::string_view any_path,
                                          const platform_dirs::EnvReader& env = platform_dirs::process_env());

inline constexpr std::string_view kNoHome = "app-data root unavailable (HOME unset; on Windows APPDATA/USERPROFILE)";

// ---- command bodies
std::expected<std::string, std::string> projects_root(const platform_dirs::EnvReader& env = platform_dirs::process_env());
bool dir_exists(std::string_view folder_path);
std::expected<std::vector<std::string>, std::string> scan_root(std::string_view root_path);
std::expected<void, std::string> delete_folder(std::string_view folder_path);
std::expected<void, std::string> show_in_folder(std::string_view folder_path);

}  // namespace halm::projects
