/*
 * Keeps one Markdown file per context name in a shared folder; appends make it grow, and a tail
 * answers its recent end. The operations on one name first turn it into a path through
 * context_path and stop with kInvalidName when that gives none. A tail reads the file in full and
 * then lets cut_tail shorten the text to a turn heading. clear_all works on the folder as a whole,
 * and logs its outcome whether or not it succeeded.
 */
#include "journal/files/agent_context.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/os_io.h"
#include "common/text.h"
#include "journal/files/util.h"
#include "journal/database/connection.h"

namespace halm::journal::files::agent_context {

namespace fs = std::filesystem;

namespace {
// The newline is part of the heading, so a line such as "## user notes" does not count as the
// start of a turn.
constexpr std::string_view kUserHeading = "## user\n";
constexpr std::string_view kAssistantHeading = "## assistant\n";
}  // namespace

// Separators, colons and ".." are refused, so the file sits directly in the folder: "slot-1" gives
// agent-context/slot-1.md, while "a/b" gives none. The explicit length 4 keeps the NUL in the set;
// without it the literal would end before the NUL.
std::optional<fs::path> context_path(std::string_view name, const Env& env) {
  // NUL cannot be part of a file name; refusing it keeps the name and the file the same.
  if (name.empty() || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto base = platform_dirs::app_data_dir(env);
  if (!base) return std::nullopt;
  return *base / "agent-context" / (std::string(name) + ".md");
}

// With 100 bytes of text and max_bytes 40 the search starts at byte 60: a heading at 55 is missed,
// and one at 70 gives bytes 70 to 99. The answer is a view into text and lives no longer than it
// does.
std::string_view cut_tail(std::string_view text, std::uint64_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A character cut in two by the window's start is not part of the window.
  std::size_t start = text.size() - static_cast<std::size_t>(max_bytes);
  while (start < text.size() && !text::is_char_boundary(text, start)) ++start;
  const std::size_t user = text.find(kUserHeading, start);
  const std::size_t assistant = text.find(kAssistantHeading, start);
  // npos is the largest value, so min picks the heading that was found and gives npos only when
  // both are missing. The answer is then empty, even though the text is not.
  const std::size_t from = std::min(user, assistant);
  if (from == std::string_view::npos) return {};
  return text.substr(from);
}

std::expected<void, std::string> append(std::string_view name, std::string_view text, const Env& env) {
  const auto path = context_path(name, env);
  if (!path) return std::unexpected(std::string(kInvalidName));
  platform_dirs::create_private_dirs(path->parent_path());
  auto r = append_once(*path, text);
  if (!r) {
    // Only a failure to open names the file, in its shortened form; a later failure is reported as
    // a write error.
    if (r.error().at_open) {
      return std::unexpected(fmt::format("open {}: {}", hostlog::elide_path(*path), r.error().what));
    }
    return std::unexpected(fmt::format("write: {}", r.error().what));
  }
  return {};
}

std::expected<std::string, std::string> tail(std::string_view name, std::uint64_t max_bytes, const Env& env) {
  const auto path = context_path(name, env);
  if (!path) return std::unexpected(std::string(kInvalidName));
  const std::string text = HALM_TRY(read_text_or_empty(*path, "read", hostlog::elide_path(*path)));
  // The view points into the local text, so it must be copied before the function returns.
  return std::string(cut_tail(text, max_bytes));
}

std::expected<void, std::string> clear(std::string_view name, const Env& env) {
  const auto path = context_path(name, env);
  if (!path) return std::unexpected(std::string(kInvalidName));
  if (auto r = remove_if_present(*path); !r) {
    return std::unexpected(fmt::format("clear {}: {}", hostlog::elide_path(*path), r.error()));
  }
  return {};
}

std::expected<void, std::string> clear_all(const Env& env) {
  std::optional<std::string> failure;
  std::string shown = "<unresolved>";
  if (const auto base = platform_dirs::app_data_dir(env); !base) {
    failure = std::string(database::kNoAppData);
  } else {
    const fs::path target = *base / "agent-context";
    shown = hostlog::elide_path(target);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is removed.
    const bool present = fs::exists(fs::symlink_status(target, ec));
    // The comma runs the removal first and then tests ec, because the count that remove_all
    // answers is not the success test used here.
    if (present && (fs::remove_all(target, ec), ec)) {
      failure = fmt::format("clear {}: {}", shown, os_io::os_error_text(ec));
    } else if (!platform_dirs::create_private_dirs(target)) {
      failure = fmt::format("recreate {}: {}", shown, os_io::os_error_text(errno));
    }
  }
  hostlog::line(fmt::format("[agent-context] boot wipe profile={} dir={} status={}{}", hostlog::app_dir_name(env),
                            shown, failure ? "failed" : "ok",
                            failure ? " detail=" + text::debug_quote(*failure) : std::string()));
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace halm::journal::files::agent_context
