// Creating a project folder from the page's bootstrap record, and opening one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "projects/state.h"

namespace halm::projects {

struct SectionInfo {
  std::string id;
  std::string title;
  std::uint32_t order = 0;
};

struct BootstrapSpec {
  std::string template_id;
  std::string template_yaml;
  std::string project_name;
  std::string project_id;
  std::string template_ref;
  std::vector<SectionInfo> sections;
  std::optional<std::string> brief;
  std::optional<std::string> modules;
  std::optional<std::string> instructions;
};

struct OutputOnDisk {
  std::string kind;
  std::string path;
  std::optional<bool> primary;
};

struct ProjectInfoOnDisk {
  std::uint32_t version = 1;
  std::string id;
  std::string name;
  std::string template_ref;
  std::int64_t created_at = 0;
  std::vector<OutputOnDisk> outputs;
  // Kept for the page; the core reads them for their shape only.
  std::optional<wire::Value> structure;
  std::optional<std::map<std::string, std::string>> metadata;
  std::optional<wire::Value> zanu;
};

struct ProjectOpenInfo {
  std::string folder_path;
  std::string id;
  std::string name;
  std::string template_ref;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string source_path;
  std::string template_yaml;
  ProjectStateJson state;
};

// The page's `spec` argument; the error is the record reader's message.
std::expected<BootstrapSpec, std::string> bootstrap_spec_from_value(const wire::Value& v);
std::expected<ProjectInfoOnDisk, std::string> project_info_from_json(std::string_view text);
std::string project_info_to_pretty_json(const ProjectInfoOnDisk& p);
std::string project_open_info_to_json(const ProjectOpenInfo& info);

std::string text_or_placeholder(const std::optional<std::string>& text, std::string_view placeholder);
std::string render_project_md(const BootstrapSpec& spec);
std::string render_source_md(std::string_view project_name, const std::vector<SectionInfo>& sections);

// The fixed ".gitignore" of a new project.
extern const std::string_view kProjectGitignore;

std::expected<ProjectOpenInfo, std::string> create_project(std::string_view folder, const BootstrapSpec& spec);
std::expected<ProjectOpenInfo, std::string> open_project(std::string_view folder);

}  // namespace halm::projects
