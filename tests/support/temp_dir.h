// The temporary folder and whole-file helpers under the names the photo,
// imaging and walker tests (and a few others) use; they are the ones of files.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.h"

namespace halm::testing {

inline std::string read_bytes(const std::filesystem::path& p) { return read_file(p); }
inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) { write_file(p, bytes); }

}  // namespace halm::testing
