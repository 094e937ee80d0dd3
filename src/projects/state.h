// The project state file ".halm/state.json": its record, its two text forms,
// and the reads and writes of the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "common/value.h"

namespace halm::projects {

enum class SectionStatus { Pending, Researching, Drafted, Validating, Ready, Stale, Failed, Blocked, Disabled };
enum class OverallStatus { Pending, Partial, Ready, Blocked };

struct SectionAnchor {
  bool present_in_source = false;
  std::optional<std::string> heading_text;
  std::optional<std::uint64_t> byte_offset;
  bool operator==(const SectionAnchor&) const = default;
};

struct RubricSnapshot {
  float completeness = 0;
  float groundedness = 0;
  bool passes_deterministic = false;
  std::vector<std::string> missing;
  bool operator==(const RubricSnapshot&) const = default;
};

struct SectionError {
  std::int64_t ts = 0;
  std::string message;
  std::optional<std::string> code;
  bool retryable = false;
  bool operator==(const SectionError&) const = default;
};

struct RubricOverride {
  std::optional<float> completeness;
  std::optional<float> groundedness;
  bool operator==(const RubricOverride&) const = default;
};

struct UserOverrides {
  bool disabled = false;
  std::optional<RubricOverride> rubric_override;
  bool operator==(const UserOverrides&) const = default;
};

struct SectionStateJson {
  SectionStatus status = SectionStatus::Pending;
  std::optional<std::int64_t> last_researched_at;
  std::optional<std::int64_t> last_validated_at;
  std::optional<std::uint32_t> words_added;
  std::optional<RubricSnapshot> rubric;
  SectionAnchor anchor;
  std::vector<std::string> sources;
  std::optional<SectionError> last_error;
  std::optional<UserOverrides> user_overrides;
  std::vector<std::string> artifacts;
  bool operator==(const SectionStateJson&) const = default;
};

struct ExtraSectionJson {
  std::string id;
  std::string title;
  SectionAnchor anchor;
  bool operator==(const ExtraSectionJson&) const = default;
};

struct RollupJson {
  std::uint32_t ready = 0, partial = 0, pending = 0, blocked = 0, failed = 0, total = 0;
  OverallStatus overall_status = OverallStatus::Pending;
  bool operator==(const RollupJson&) const = default;
};

struct ProjectStateJson {
  std::uint32_t version = 1;
  std::string template_id;
  std::int64_t updated_at = 0;
  std::map<std::string, SectionStateJson> sections;  // byte order of the ids
  std::vector<ExtraSectionJson> extras;
  std::vector<std::string> context;
  std::vector<std::string> memory;
  std::optional<RollupJson> rollup;
  bool operator==(const ProjectStateJson&) const = default;
};

// Reads the file's text; the message ends with " at line L column C".
std::expected<ProjectStateJson, std::string> project_state_from_json(std::string_view text);
// Decodes the page's `state` value (no positions in the messages).
std::expected<ProjectStateJson, std::string> project_state_from_value(const wire::Value& v);
std::string project_state_to_pretty_json(const ProjectStateJson& s);
std::string project_state_to_json(const ProjectStateJson& s);
// The state's members, for a record that carries the state inside it.
void write_project_state(wire::ObjectWriter& w, const ProjectStateJson& s);

// The state of a folder without a state file.
ProjectStateJson fresh_state();
std::expected<ProjectStateJson, std::string> read_state_file(const std::filesystem::path& folder);
std::expected<void, std::string> write_state_file(const std::filesystem::path& folder, const ProjectStateJson& s);

}  // namespace halm::projects
