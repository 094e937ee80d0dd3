// The data-directory lock: one process per profile owns the stores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace halm::lock {

struct Won {
  int fd = -1;  // stays open (O_CLOEXEC) for the life of the process
};
struct Held {
  std::optional<std::uint32_t> pid;  // the holder's pid when its file could be read
};
struct Failed {
  std::string error;
};
using Outcome = std::variant<Won, Held, Failed>;

inline constexpr const char* kLockFileName = "instance.lock";

// Creates the folder (0700) and takes an exclusive, non-blocking flock on
// "instance.lock" in it; on success the file holds our pid.
Outcome take_data_dir_lock(const std::filesystem::path& dir);

// Reads a holder's pid text: trimmed ASCII white space, optional leading "+",
// decimal digits only, at most 4294967295.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

struct Report {
  std::string title;
  std::string text;
  int exit_code = 0;
};
// Title, text and exit code for a lost lock; app_dir_name is the profile folder's name.
Report describe(const Outcome& lost, std::string_view app_dir_name);

}  // namespace halm::lock
