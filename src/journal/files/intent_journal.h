// Per-workspace intent journals: opaque lines the page appends, reads back,
// compacts with a size-conditional rewrite, clears and sweeps.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform_dirs.h"

namespace halm::journal::files::intent {

struct ConditionalResult {
  bool conflict = false;
  std::uint64_t size = 0;
};
// {"conflict":false,"size":0}
std::string to_json(const ConditionalResult& r);

using Env = platform_dirs::EnvReader;

// Checks the id, creates the folder and answers the journal file's path.
std::expected<std::filesystem::path, std::string> journal_path(std::string_view workspace_id,
                                                               const Env& env = platform_dirs::process_env());
std::expected<std::string, std::string> read_file(std::string_view workspace_id,
                                                  const Env& env = platform_dirs::process_env());
std::expected<std::uint64_t, std::string> append_entry(std::string_view workspace_id, std::string_view entry,
                                                       const Env& env = platform_dirs::process_env());
std::expected<void, std::string> remove_file(std::string_view workspace_id,
                                             const Env& env = platform_dirs::process_env());
std::expected<ConditionalResult, std::string> clear_file_if_unchanged(std::string_view workspace_id,
                                                                      std::uint64_t expected_size,
                                                                      const Env& env = platform_dirs::process_env());
std::expected<ConditionalResult, std::string> rewrite_file(std::string_view workspace_id, std::string_view content,
                                                           std::optional<std::uint64_t> expected_size,
                                                           const Env& env = platform_dirs::process_env());
std::expected<std::uint32_t, std::string> sweep_files(const std::vector<std::string>& keep_ids,
                                                      const Env& env = platform_dirs::process_env());

}  // namespace halm::journal::files::intent
