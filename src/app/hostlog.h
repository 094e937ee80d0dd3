// The host log: one file per profile, every subsystem writes through hostlog::line.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "app/platform_dirs.h"

namespace halm::hostlog {

// Writes one line "<UTC time> pid=<pid> <message>" to the log and to stderr.
// Home paths are shortened, absolute paths elided, control characters escaped so
// no message can forge a second line. Never fails.
void line(std::string_view message);
// The whole line algorithm; line() is this. The panic hook and the heartbeat call
// it with text they formatted themselves.
void write_line(std::string_view message);

// "…/" + the final component of the path.
std::string elide_path(const std::filesystem::path& p);
// FNV-1a 64 folded to 32 bits, 8 lower-case hex digits.
std::string path_id(const std::filesystem::path& p);

// Absolute slash paths with two or more "/" become "…/" + their last piece.
std::string redact_paths(std::string_view text);
// Every occurrence of `home` (and the path that follows it) becomes "~", "~/" or "~/…/<last>".
std::string redact_home(std::string_view text, std::string_view home);
// C0 controls (tab excepted), DEL, C1 controls and U+2028/U+2029 as visible escapes:
// "\n", "\r", otherwise "\u{..}". Everything else unchanged.
std::string escape_controls(std::string_view text);
// The full redaction write_line applies: home, then paths, then control escapes.
std::string redact_message(std::string_view message);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for a time since the Unix epoch; negative seconds
// (a clock before 1970) give the epoch itself.
std::string format_timestamp(std::int64_t secs, std::uint32_t nanos);

// The log file: <state dir>/<profile>/logs/halm.log, where the state dir is
// $XDG_STATE_HOME or $HOME/.local/state. None when neither is set.
std::optional<std::filesystem::path> log_path(const platform_dirs::EnvReader& env = platform_dirs::process_env());
// Start-up and tests may pin the log file; nullopt returns to the environment's
// path. An empty path means "stderr only".
void set_log_path_override(std::optional<std::filesystem::path> path);
// "halm.log" -> "halm.log.<n>".
std::filesystem::path rotated_path(const std::filesystem::path& log, unsigned n);
// Rotation threshold of the live log file, in bytes.
inline constexpr std::uintmax_t kRotateBytes = 10'485'760;

// The profile directory name: trimmed $HALM_APP_DIR when usable, else "app.halm.editor".
inline constexpr std::string_view kDefaultAppDir = "app.halm.editor";
std::string app_dir_name();
std::string app_dir_name(const platform_dirs::EnvReader& env);
bool is_custom_profile();
bool is_custom_profile(const platform_dirs::EnvReader& env);

// The text of an exception payload, else "<non-string panic payload>".
std::string panic_payload_text(const std::exception_ptr& payload);
// "[halm:panic] <message> at <location>" or "... (location unknown)"; line breaks
// in the message become " ⏎ ".
std::string panic_line(std::string_view message, std::optional<std::string_view> location);
// "src/main.cpp:96:5": the place in the program's sources (relative to their
// root) where the program raises a panic of its own.
std::string location_text(const std::source_location& where = std::source_location::current());
// std::set_terminate hook and fatal-signal handlers that write the panic line,
// located at the first frame of the program's own sources that the
// symbolised backtrace names (the throw or the fault), and then the backtrace
// to stderr. The previous terminate handler still runs afterwards. Idempotent.
void install_panic_hook();

// Starts the "halm-hostlog-heartbeat" thread once per process.
void start_heartbeat();
// The heartbeat line for a given uptime.
std::string heartbeat_line(std::uint64_t uptime_s);

}  // namespace halm::hostlog
