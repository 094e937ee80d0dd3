// File access inside one project folder, the fixed documents, the history log,
// saved templates and the attachment store of the page's documents.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/platform_dirs.h"

namespace halm::projects {

namespace fs = std::filesystem;

// ---- project file commands (folderPath first passes check_project_folder)
std::expected<std::string, std::string> read_file(std::string_view folder, std::string_view rel);
// The bytes are not checked for UTF-8, so content that is not text can be written but must be read
// back with read_file_raw.
std::expected<void, std::string> write_file(std::string_view folder, std::string_view rel, std::string_view bytes);
// Returns the bytes unchanged, where read_file fails on invalid UTF-8.
std::expected<std::string, std::string> read_file_raw(std::string_view folder, std::string_view rel);
std::expected<void, std::string> delete_file(std::string_view folder, std::string_view rel);
// A missing folder gives an empty list, but one that really lies outside the project gives an
// error. The result holds bare names, without `subdir` in front.
std::expected<std::vector<std::string>, std::string> list_dir(std::string_view folder, std::string_view subdir);
std::expected<std::string, std::string> read_source(std::string_view folder);
std::expected<void, std::string> write_source(std::string_view folder, std::string_view markdown);
std::expected<std::string, std::string> read_template(std::string_view folder);
// Pass one event without line breaks inside it, because the log is read back by lines. The closing
// newline is added when absent.
std::expected<void, std::string> history_append(std::string_view folder, std::string_view event_json);
// Returns at most `limit` lines from the end of the log, in file order, so the newest event comes
// last. A project without a log gives an empty list.
std::expected<std::vector<std::string>, std::string> history_read_recent(std::string_view folder, std::uint64_t limit);

// Names of the regular files directly in the open folder `dir_fd` (links
// followed), without dot-files, in byte order.
std::expected<std::vector<std::string>, std::error_code> list_dir_files(int dir_fd);

// ---- saved templates under the projects root
std::expected<std::string, std::string> validate_template_name(std::string_view name);
std::expected<std::string, std::string> template_save(std::string_view projects_root, std::string_view name,
                                                      std::string_view yaml);
std::expected<std::string, std::string> template_read(std::string_view projects_root, std::string_view name);
std::expected<std::vector<std::string>, std::string> template_list(std::string_view projects_root);

// ---- the attachment store under the data root
std::expected<void, std::string> validate_store_segment(std::string_view s);
// Creates the document's files folder as well as naming the file. `ext` comes without its dot, may
// be empty, and holds at most 16 ASCII letters or digits.
std::expected<fs::path, std::string> project_file_store_path(
    std::string_view doc_id, std::string_view file_id, std::string_view ext,
    const platform_dirs::EnvReader& env = platform_dirs::process_env());
// The extension is part of the stored name, so the same ids with "png" and "jpg" are two separate
// files.
std::expected<void, std::string> store_write(std::string_view doc_id, std::string_view file_id, std::string_view ext,
                                             std::string_view bytes,
                                             const platform_dirs::EnvReader& env = platform_dirs::process_env());
// Needs the same ids and extension as the write; another extension names another file.
std::expected<std::string, std::string> store_read(std::string_view doc_id, std::string_view file_id,
                                                   std::string_view ext,
                                                   const platform_dirs::EnvReader& env = platform_dirs::process_env());
// An error means that the answer is unknown, so do not treat it as false.
std::expected<bool, std::string> store_exists(std::string_view doc_id, std::string_view file_id, std::string_view ext,
                                              const platform_dirs::EnvReader& env = platform_dirs::process_env());
// Removes the one file; the document's folder stays, even when it is empty.
std::expected<void, std::string> store_delete(std::string_view doc_id, std::string_view file_id, std::string_view ext,
                                              const platform_dirs::EnvReader& env = platform_dirs::process_env());

}  // namespace halm::projects
