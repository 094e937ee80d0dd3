// The page's own files in the application data directory: secret files (flat,
// addressed by a plain name), media blobs addressed by hash, the trace file.
//
// Every function takes the data directory explicitly (`data_dir`, nothing when
// no directory resolves); the command glue passes platform_dirs::app_data_dir().
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halm::files {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoAppData =
    "app-data root unavailable (HOME unset; on Windows APPDATA/USERPROFILE)";

// data_dir joined with rel, after creating data_dir (0700) with its parents.
std::optional<fs::path> app_data_path(std::string_view rel, const std::optional<fs::path>& data_dir);
// The same for the running profile's directory.
std::optional<fs::path> app_data_path(std::string_view rel);

// One plain path segment: not empty, not "." or "..", no "/", "\", ":" or NUL.
bool is_plain_name(std::string_view name);
// Names of the program's own files and folders in the data directory, which the
// page's secret-file commands may not touch.
bool is_reserved_name(std::string_view name);
std::string format_park_error(const fs::path& p, std::string_view err);

struct SecretFileInfo {
  std::string name;
  std::uint64_t modified_ms = 0;
};
std::string serialize_secret_files(const std::vector<SecretFileInfo>& v);
// "none", "invalid", or the run itself.
std::string run_label(const std::optional<std::string>& run);

std::expected<std::string, std::string> read_secret_file(std::string_view name, const std::optional<fs::path>& data_dir);
std::expected<void, std::string> write_secret_file(std::string_view name, std::string_view contents,
                                                   const std::optional<std::string>& run,
                                                   const std::optional<fs::path>& data_dir);
std::expected<void, std::string> delete_secret_file(std::string_view name, const std::optional<fs::path>& data_dir);
std::expected<std::vector<SecretFileInfo>, std::string> list_secret_files(std::string_view prefix,
                                                                          std::string_view suffix,
                                                                          const std::optional<fs::path>& data_dir);
std::expected<bool, std::string> park_secret_file(std::string_view name, std::string_view folder,
                                                  const std::optional<fs::path>& data_dir);

// ---- media blobs ("blobs/pack-media", graveyard ".gc" inside it)
// Exactly 64 characters of 0-9 and a-f.
bool is_media_hash(std::string_view hash);
std::optional<fs::path> media_blob_dir(const std::optional<fs::path>& data_dir);
std::optional<fs::path> media_blob_dir();
// A graveyard entry's name, "<stamp>-media-<hash>.bin": the stamp is an
// unsigned 64-bit decimal (one optional leading "+", no overflow). Answers the
// stamp and the hash. The pack garbage collector reads the same names.
std::optional<std::pair<std::uint64_t, std::string>> parse_grave_name(std::string_view name);
// The entry with the greatest stamp for the hash (of equal stamps the first
// listed), or nothing.
std::optional<fs::path> find_latest_grave(const fs::path& blob_dir, std::string_view hash);

std::expected<bool, std::string> write_media_blob(std::string_view hash, std::string_view bytes_base64,
                                                  const std::optional<fs::path>& data_dir);
std::expected<std::string, std::string> read_media_blob(std::string_view hash, const std::optional<fs::path>& data_dir);
std::expected<std::vector<std::string>, std::string> media_blobs_present(const std::vector<std::string>& hashes,
                                                                         const std::optional<fs::path>& data_dir);

// ---- trace file "quorin-traces.jsonl"
std::expected<void, std::string> quorin_trace_append(std::string_view line, const std::optional<fs::path>& data_dir);
std::expected<std::vector<std::string>, std::string> quorin_trace_tail(std::uint64_t limit,
                                                                       const std::optional<fs::path>& data_dir);

}  // namespace halm::files
