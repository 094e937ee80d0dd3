// The per-project Git repository: commits, restores, history, run tags,
// named checkpoints and the section-by-section comparison of source.md.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halm::projects::git_ops {

namespace fs = std::filesystem;

// Plain values with text ids and no library handle, so an entry owns all it holds and can be
// copied or kept after the call that returned it.
struct GitLogEntry {
  std::string oid;
  std::string short_oid;
  std::string message;
  std::string author;
  std::int64_t ts_seconds = 0;
};

struct RunTagInfo {
  std::string name;
  // Has the same type as the value from parse_run_tag_number, so a parsed number fits without
  // narrowing.
  std::uint32_t run_number = 0;
  std::string oid;
  std::string short_oid;
  std::int64_t ts_seconds = 0;
  bool created = false;
};

struct GitTagInfo {
  std::string name;
  std::string display_name;
  std::string oid;
  std::string short_oid;
  std::string message;
  std::int64_t ts_seconds = 0;
};

struct SourceSection {
  // An absent id differs from an id that is the empty string, so test the optional before reading
  // it.
  std::optional<std::string> id;
  std::string text;
};

enum class SectionChange { Added, Removed, Changed, Unchanged };

// A default-constructed row reads as an unchanged section with no words added or removed, so
// whoever fills it must set the change as well as the counts.
struct SectionDiff {
  std::optional<std::string> section_id;
  SectionChange change = SectionChange::Unchanged;
  std::uint32_t words_added = 0;
  std::uint32_t words_removed = 0;
  std::string diff_text;
};

// The library's last error as "<message>; class=Tree (14); code=NotFound (-3)".
std::string error_text(int code);

// The functions here take the folder path on each call instead of a repository handle, and those
// that return an expected give the failure as text.
std::expected<void, std::string> init_repo(const fs::path& folder);
std::expected<std::string, std::string> commit_all(const fs::path& folder, std::string_view message);
std::expected<std::string, std::string> restore(const fs::path& folder, std::string_view target);
std::expected<std::vector<GitLogEntry>, std::string> log(const fs::path& folder, std::uint64_t limit);
// An empty string is still a success value, so test the expected itself and not the text.
std::expected<std::string, std::string> read_file_at(const fs::path& folder, std::string_view oid,
                                                     std::string_view path);

// The optional keeps "no number" apart from the number 0.
std::optional<std::uint32_t> parse_run_tag_number(std::string_view name);
std::expected<RunTagInfo, std::string> tag_run_end(const fs::path& folder);
std::expected<std::vector<GitTagInfo>, std::string> list_run_tags(const fs::path& folder);
std::string checkpoint_tag_name(std::string_view name);
std::expected<void, std::string> tag_checkpoint(const fs::path& folder, std::string_view target, std::string_view name,
                                                const std::optional<std::string>& note);
std::expected<std::vector<GitTagInfo>, std::string> list_checkpoint_tags(const fs::path& folder);

// The id of a section anchor in the line, if it holds one.
std::optional<std::string> match_section_anchor(std::string_view line);
// Each section owns its text, so the result may outlive the buffer behind the view.
std::vector<SourceSection> split_sections(std::string_view text);
std::expected<std::vector<SectionDiff>, std::string> diff_sections(const fs::path& folder, std::string_view from,
                                                                   std::string_view to);

// JSON forms for the page.
std::string log_to_json(const std::vector<GitLogEntry>& entries);
std::string run_tag_to_json(const RunTagInfo& info);
std::string tags_to_json(const std::vector<GitTagInfo>& tags);
// Takes bare rows, so a failure from diff_sections must be handled before this call.
std::string diffs_to_json(const std::vector<SectionDiff>& rows);

}  // namespace halm::projects::git_ops
