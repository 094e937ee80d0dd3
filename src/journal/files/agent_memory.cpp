/*
 * Stores each agent's values as files named by their keys, in one folder per agent. Agent ids and
 * keys must pass validate_memory_segment before they become part of a path. A write holds the
 * folder's lock while it lists the other files, removes the oldest until the new value fits, and
 * then replaces its own file. Eviction happens only there; listing, reading and removing leave the
 * other values alone.
 */
#include "journal/files/agent_memory.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/atomic_write.h"
#include "app/platform_dirs.h"
#include "common/json_writer.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/wire.h"
#include "journal/files/util.h"

namespace halm::journal::files::agent_memory {

namespace fs = std::filesystem;

namespace {

// ASCII only, so one accepted char is one whole character; separators, spaces and any byte of a
// longer UTF-8 character are refused.
bool segment_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Writes of one agent evict by their own listing; serialising them keeps two
// writes from evicting for each other.
std::unique_lock<std::mutex> lock_agent(const fs::path& dir) { return lock_file(dir); }

}  // namespace

// Accepts 1 to 128 bytes of letters, digits, '-', '_' and '.'. Single dots inside a name are fine:
// "a.b" passes, "a..b" does not. The label only goes into the error text.
std::expected<void, std::string> validate_memory_segment(std::string_view seg, std::string_view label) {
  if (seg.empty()) return std::unexpected(fmt::format("empty {}", label));
  if (seg.size() > 128) return std::unexpected(fmt::format("{} too long", label));
  for (std::size_t i = 0; i < seg.size();) {
    if (segment_char_ok(seg[i])) {
      ++i;
      continue;
    }
    // Everything before i was ASCII, so i is at the start of a character. The rest is made valid
    // UTF-8 first, so that the message can show the whole character and not one byte of it.
    const std::string valid = text::lossy_utf8(seg.substr(i));
    std::size_t j = 0;
    return std::unexpected(fmt::format("invalid char in {}: {}", label, text::debug_quote_char(text::next_char(valid, j))));
  }
  if (seg.find("..") != std::string_view::npos) return std::unexpected(fmt::format("{} may not contain '..'", label));
  // A lone dot would name the folder it is joined to, not an entry inside it.
  if (seg == ".") return std::unexpected(fmt::format("{} may not be '.'", label));
  return {};
}

std::expected<fs::path, std::string> agent_memory_dir(std::string_view agent_id, const Env& env) {
  HALM_TRY_VOID(validate_memory_segment(agent_id, "agent id"));
  const auto base = platform_dirs::app_data_dir(env);
  if (!base) return std::unexpected(std::string("no app-data dir"));
  return *base / "agent-memory" / std::string(agent_id);
}

std::expected<fs::path, std::string> agent_memory_key_path(std::string_view agent_id, std::string_view key,
                                                           const Env& env) {
  // The key is checked before the agent id, so when both are bad the error is about the key.
  HALM_TRY_VOID(validate_memory_segment(key, "key"));
  const fs::path dir = HALM_TRY(agent_memory_dir(agent_id, env));
  return dir / std::string(key);
}

std::string to_json(const std::vector<AgentMemoryEntry>& entries) {
  return wire::json_array_of(entries, [](wire::ObjectWriter& o, const AgentMemoryEntry& e) {
    o.field("key", e.key).field("size", e.size).field("mtime", e.mtime);
  });
}

std::expected<std::vector<AgentMemoryEntry>, std::string> list(std::string_view agent_id, const Env& env) {
  const fs::path dir = HALM_TRY(agent_memory_dir(agent_id, env));
  std::vector<AgentMemoryEntry> out;
  for (auto& e : list_folder(dir)) {
    // Files whose names could not be used as keys are left out, since read and remove would refuse
    // those names.
    if (validate_memory_segment(e.name, "key")) out.push_back(AgentMemoryEntry{std::move(e.name), e.size, e.mtime});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

std::expected<std::string, std::string> read(std::string_view agent_id, std::string_view key, const Env& env) {
  const fs::path path = HALM_TRY(agent_memory_key_path(agent_id, key, env));
  return read_text_or_empty(path, "read", path_text(path));
}

std::expected<std::vector<std::string>, std::string> write(std::string_view agent_id, std::string_view key,
                                                           std::string_view value, const Env& env) {
  const fs::path path = HALM_TRY(agent_memory_key_path(agent_id, key, env));
  // Refused before anything is touched, so a value that can never fit evicts nothing. A value of
  // exactly kCapBytes is still accepted.
  if (value.size() > kCapBytes) {
    return std::unexpected(fmt::format("value too large ({} bytes; cap {})", value.size(), kCapBytes));
  }
  const fs::path dir = path.parent_path();
  platform_dirs::create_private_dirs(dir);
  // The lock belongs to this agent's folder and is held to the end of the function, so listing,
  // evicting and writing form one step for other writes to the same agent.
  const auto lk = lock_agent(dir);

  // Everything in the folder counts against the cap and may be evicted, not
  // only the values: the cap bounds the folder.
  auto others = list_folder(dir);
  // The old value of this key is about to be replaced, so its size must not count and it must not
  // be evicted.
  std::erase_if(others, [&](const ListedEntry& l) { return l.name == key; });
  std::stable_sort(others.begin(), others.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.mtime < b.mtime; });
  // With the cap at 262144, a new value of 100000 and others of 120000 (oldest) and 80000 give
  // 300000. Removing the oldest leaves 180000, which fits, so the second file stays.
  std::uint64_t total = value.size();
  for (const auto& l : others) total += l.size;

  std::vector<std::string> evicted;
  for (const auto& l : others) {
    if (total <= kCapBytes) break;
    std::error_code rec;
    // Only a removal that worked lowers the total; after a failed one the loop tries the next
    // oldest file.
    if (fs::remove(dir / l.name, rec)) {
      evicted.push_back(l.name);
      total -= l.size;
    }
  }
  if (auto w = atomic_write(path, value, WriteOptions{.secret = true}); !w) {
    return std::unexpected(fmt::format("write {}: {}", path_text(path), os_io::os_error_text(w.error())));
  }
  return evicted;
}

std::expected<void, std::string> remove(std::string_view agent_id, std::string_view key, const Env& env) {
  const fs::path path = HALM_TRY(agent_memory_key_path(agent_id, key, env));
  if (auto r = remove_if_present(path); !r) return std::unexpected(fmt::format("rm {}: {}", path_text(path), r.error()));
  return {};
}

}  // namespace halm::journal::files::agent_memory
