// pandoc conversions and the version probes of pandoc, typst and LaTeX.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halm::projects {

namespace fs = std::filesystem;

// Where tools are looked for before the search path. Tests replace the list
// (and the search path used for bare names) to supply their own programs.
struct ToolSearch {
  std::vector<std::string> dirs{"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin"};
  std::optional<std::string> path_override;  // none: the process's PATH
};
void set_tool_search_for_tests(std::optional<ToolSearch> search);

std::string find_tool_on_path(std::string_view name);
std::string extended_tool_path();

struct ToolStatus {
  bool available = false;
  std::optional<std::string> version;
};
struct LatexStatus {
  bool available = false;
  std::optional<std::string> engine;
  std::optional<std::string> version;
};
ToolStatus tool_status(std::string_view tool);
LatexStatus latex_status();
std::string tool_status_json(const ToolStatus& s);
std::string latex_status_json(const LatexStatus& s);

// The sanitised suffix of an import's input file ("docx", "targz", "").
std::string import_suffix(std::string_view ext);
std::expected<std::string, std::string> pandoc_import(std::string_view bytes, std::string_view ext,
                                                      const std::optional<std::string>& reader);
std::expected<std::string, std::string> pandoc_import_bytes(std::string_view content_base64, std::string_view ext,
                                                            const std::optional<std::string>& from_format);

// The page's extra pandoc arguments, checked against the options this
// command allows; path-valued ones come back resolved inside the project.
std::expected<std::vector<std::string>, std::string> vet_pandoc_args(const fs::path& root,
                                                                    const std::vector<std::string>& args);
std::expected<std::string, std::string> pandoc_run(std::string_view folder, std::string_view input_rel,
                                                   std::string_view output_rel,
                                                   const std::vector<std::string>& pandoc_args);

}  // namespace halm::projects
