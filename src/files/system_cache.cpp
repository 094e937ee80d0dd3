/*
 * Lists the entries directly inside the known cache folders with their sizes, and moves a single
 * entry to the trash on request. Both jobs begin with the cache folders that exist at that moment,
 * and nothing is remembered between them. Sizing counts a limited number of entries, so a very
 * large folder gets a partial sum and is marked as approximate.
 */
#include "files/system_cache.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/text.h"
#include "common/json_writer.h"
#include "files/local_fs.h"
#include "files/path_parts.h"

namespace halm::files {

std::string serialize_system_cache_entries(const std::vector<SystemCacheEntry>& v) {
  return wire::json_array_of(v, [](wire::ObjectWriter& o, const SystemCacheEntry& e) {
    o.field("name", e.name).field("path", e.path).field("size", e.size).field("root", e.root).field("approx", e.approx);
  });
}

// Without a home directory the list is empty, so nothing is listed and trashing is refused.
std::vector<fs::path> known_cache_dirs(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  if (!home) return out;
  for (auto rel : kKnownCacheDirs) {
    fs::path p = *home / std::string(rel);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(p));
  }
  return out;
}

// Links are skipped, so the sum cannot loop or leave the folder through one, though each still
// costs a unit. With a budget of 3 and five plain files, the first three are added and the fourth
// ends the sum. A folder that cannot be listed adds 0.
std::uint64_t dir_size_recursive(const fs::path& dir, std::uint64_t& budget) {
  auto ents = detail::read_dir(dir);
  if (!ents) return 0;
  std::uint64_t sum = 0;
  for (const auto& e : *ents) {
    if (budget == 0) return sum;
    --budget;
    if (e.is_link) continue;
    if (e.is_dir)
      sum += dir_size_recursive(dir / e.name, budget);
    else
      sum += e.size;
  }
  return sum;
}

std::vector<SystemCacheEntry> system_caches_list(const std::optional<fs::path>& home) {
  std::vector<SystemCacheEntry> out;
  for (const auto& dir : known_cache_dirs(home)) {
    std::string root = text::lossy_utf8(detail::file_name_of(dir).value_or(""));
    auto ents = detail::read_dir(dir);
    if (!ents) continue;
    for (const auto& e : *ents) {
      if (e.is_link || e.name.starts_with('.')) continue;
      // Fresh for each listed entry, so one huge folder does not use up the count of the next.
      std::uint64_t budget = kCacheEntryBudget;
      fs::path p = dir / e.name;
      std::uint64_t size = e.is_dir ? dir_size_recursive(p, budget) : e.size;
      out.push_back({text::lossy_utf8(e.name), text::lossy_utf8(p.native()), size, root, budget == 0});
    }
  }
  // Largest first; entries of equal size keep the order of the cache folders.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size > b.size; });
  return out;
}

// Both sides are resolved before comparing, so a home directory reached through a link still
// matches. If `path` is itself a link, its target is what gets checked and trashed.
std::expected<void, std::string> system_cache_trash(std::string_view path, const std::optional<fs::path>& home) {
  auto canon = detail::canonicalize(fs::path(std::string(path)));
  if (!canon) return std::unexpected(fmt::format("canonicalize {}: {}", path, canon.error()));
  std::vector<fs::path> holding;
  for (const auto& dir : known_cache_dirs(home)) {
    auto cdir = detail::canonicalize(dir);
    if (cdir && paths::below(*canon, *cdir)) holding.push_back(std::move(*cdir));
  }
  std::string shown = text::lossy_utf8(canon->native());
  auto at = place_beneath(*canon, holding);
  // No result means that no cache folder holds the path; a result carrying an error is reported
  // below with its own text.
  if (!at) return std::unexpected(fmt::format("refusing: {} is not inside a known cache directory", shown));
  auto fail = [&](const std::string& why) { return std::unexpected(fmt::format("trash {}: {}", shown, why)); };
  if (!*at) return fail(at->error());
  // Taken from its folder reached beneath the cache folder, never by the path again.
  auto entry = hold_placed_parent(**at);
  if (!entry) return fail(errno_text(entry.error()));
  if (auto r = trash_entry(entry->dir.get(), entry->name, canon->native()); !r) return fail(r.error());
  return {};
}

}  // namespace halm::files
