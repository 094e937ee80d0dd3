// Replacing a file so readers see either the old bytes or the new, never a mix.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace halm {

struct WriteOptions {
  bool secret = false;  // the new file is created 0600
};

// Writes through an exclusive temporary sibling, fsyncs it, renames it over the
// target and fsyncs the folder. The error names the failing step.
std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  WriteOptions opts = {});

}  // namespace halm
