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
#include "common/held_dir.h"

namespace halm::projects {

namespace fs = std::filesystem;

// ".halm/project.json" inside the folder is a regular file (links followed).
bool is_project_dir(const fs::path& folder);

// Verifies a folder path from the page and answers its canonical form.
std::expected<fs::path, std::string> check_project_folder(std::string_view folder_path);

// Confines a relative path from the page to the project `root` (a canonical
// folder from check_project_folder). Answers root joined with rel as written.
std::expected<fs::path, std::string> resolve_in_project(const fs::path& root, std::string_view rel);

// Why a file step inside a project failed: a path refused before any I/O
// (its text is the answer as it stands), or the failing call's error.
struct ProjectIoError {
  std::string refusal;
  std::error_code io;
  // The refusal, else "<verb> <what>: <os error text>".
  std::string text(std::string_view verb, std::string_view what) const;
  // Nothing there (no such file, or a missing folder on the way).
  bool missing() const;
};

// What a held file is wanted for: writes create missing folders on the way;
// writes and removals are refused anywhere inside a ".git" folder.
enum class Access { read, write, remove };

// A file inside a project: its folder held (links on the way followed, then
// the folder's real place checked to lie within the project) and its name,
// which is only ever opened, replaced or removed without following a link.
struct InProject {
  held_dir::Held dir;
  std::string name;
  // Inside the project's ".halm" folder: the program's own state and history,
  // kept to the user (files 0600, folders 0700); the rest of the project keeps
  // the modes the user's umask gives.
  bool program_state = false;
};
std::expected<InProject, ProjectIoError> hold_in_project(const fs::path& root, std::string_view rel, Access access);

// Whole-file work inside a project (root from check_project_folder) on a held
// folder: reads take regular files only, writes replace through a temporary,
// appends add to a regular file (created when missing), deletes of nothing
// succeed.
std::expected<std::string, ProjectIoError> read_in_project(const fs::path& root, std::string_view rel);
std::expected<void, ProjectIoError> write_in_project(const fs::path& root, std::string_view rel,
                                                     std::string_view bytes);
std::expected<void, ProjectIoError> append_in_project(const fs::path& root, std::string_view rel,
                                                      std::string_view bytes);
std::expected<void, ProjectIoError> delete_in_project(const fs::path& root, std::string_view rel);

// Refuses a place inside any ".git" folder of the project (hooks and config
// there run code), judged by where the held folder really is, so a link
// "g -> .git" or a nested repository's ".git" is caught too.
std::expected<void, std::string> refuse_git_location(const fs::path& root, const fs::path& real_dir,
                                                     std::string_view name, std::string_view rel);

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
