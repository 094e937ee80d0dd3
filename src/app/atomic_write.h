// Replacing a file so readers see either the old bytes or the new, never a mix.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/held_dir.h"

namespace halm {

struct WriteOptions {
  bool secret = false;  // the new file is created 0600
  // The new file's permission bits exactly (an overwrite keeping the old
  // file's); otherwise 0666 less the umask, or 0600 for a secret.
  std::optional<mode_t> mode;
};

// Errors of atomic_write's own making (the rest are the system's errno codes).
enum class AtomicWriteError {
  no_parent_dir = 1,  // "secret file has no parent dir"; compares equal to errc::invalid_argument
};
const std::error_category& atomic_write_category();
std::error_code make_error_code(AtomicWriteError e);

// Writes through an exclusive temporary sibling (O_EXCL, a short name within
// the name limit), fsyncs it, renames it over the target and, inside the data
// directory, fsyncs the folder. Stale temporaries of the same target inside
// the data directory are swept first. The parent folder must exist; it is held
// once and all of the work is done relative to it, so a folder swapped for a
// link on the way cannot redirect the write. On failure the target is
// untouched and the temporary removed; the error is the failing step's own.
std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  WriteOptions opts = {});
// The same inside a folder the caller already holds (and checked).
std::expected<void, std::error_code> atomic_write_at(const held_dir::Held& dir, const std::string& name,
                                                     std::string_view bytes, WriteOptions opts = {});

namespace atomic_write_testing {
// Runs between the flushed temporary and the rename (given the temporary's
// path); tests use it to die at the worst moment. Empty to clear.
void set_before_rename_hook(std::function<void(const std::filesystem::path&)> hook);
}  // namespace atomic_write_testing

}  // namespace halm

template <>
struct std::is_error_code_enum<halm::AtomicWriteError> : std::true_type {};
