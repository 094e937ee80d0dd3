// Well-known cache folders under the home directory: sized entry by entry and
// cleared one entry at a time, always through the system trash.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halm::files {

namespace fs = std::filesystem;

// Relative to the home directory, in listing order.
inline constexpr std::string_view kKnownCacheDirs[] = {
    "Library/Caches", "Library/Developer/Xcode/DerivedData", "Library/Application Support/Caches", ".cache",
    ".npm/_cacache"};
inline constexpr std::uint64_t kCacheEntryBudget = 60000;

struct SystemCacheEntry {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string root;
  bool approx = false;
};
std::string serialize_system_cache_entries(const std::vector<SystemCacheEntry>& v);

std::vector<fs::path> known_cache_dirs(const std::optional<fs::path>& home);
// Bytes below dir; every entry met costs one unit of the shared budget.
std::uint64_t dir_size_recursive(const fs::path& dir, std::uint64_t& budget);
std::vector<SystemCacheEntry> system_caches_list(const std::optional<fs::path>& home);
std::expected<void, std::string> system_cache_trash(std::string_view path, const std::optional<fs::path>& home);

}  // namespace halm::files
