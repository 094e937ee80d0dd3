// File helpers shared by the journal, conversation and memory files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/try.h"

namespace halm::journal::files {

// Serialises the read-modify-write operations and appends of one file within
// this process, so an append can never fall between a check and a replacement.
// Striped by path: two files may share a stripe, which only costs waiting.
std::unique_lock<std::mutex> lock_file(const std::filesystem::path& path);

// Whether metadata can be read (the entry exists, links followed).
bool exists_follow(const std::filesystem::path& path);

// The whole file as UTF-8 text, or empty when it does not exist; a failure
// reads "<what> <shown>: <error>".
std::expected<std::string, std::string> read_text_or_empty(const std::filesystem::path& path, std::string_view what,
                                                           std::string_view shown);

struct AppendError {
  bool at_open;       // false: the write failed
  std::string what;   // system's error text
};
// Opens with O_APPEND (creating 0600 when missing) and hands `bytes` to the
// system as one write. Answers the file's size afterwards (0 when unknown).
std::expected<std::uint64_t, AppendError> append_once(const std::filesystem::path& path, std::string_view bytes);

// Appends `line` and a line feed under the file's lock, as one write; a line
// holding a line feed or carriage return is refused with `newline_error`.
// Failures read "open <path>: <error>" and "write: <error>".
std::expected<void, std::string> append_line(const std::filesystem::path& path, std::string_view line,
                                             std::string_view newline_error);

// One entry of a folder as the listing reports it (links are not followed).
struct ListedEntry {
  std::string name;    // valid UTF-8
  std::uint64_t size;  // bytes
  std::uint64_t mtime; // ms since the Unix epoch, 0 before it
  bool regular;        // a regular file, not a link, folder or other kind
};
// Entries of `dir` whose names are UTF-8, in listing order. A folder that
// cannot be listed answers none; an entry whose metadata cannot be read is skipped.
std::vector<ListedEntry> list_folder(const std::filesystem::path& dir);

// Removes the file when its metadata can be read (a missing file is no
// error); the error is the system's text.
std::expected<void, std::string> remove_if_present(const std::filesystem::path& path);

// Path as UTF-8 text for messages (invalid bytes replaced).
std::string path_text(const std::filesystem::path& p);

}  // namespace halm::journal::files
