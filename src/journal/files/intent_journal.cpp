#include "journal/files/intent_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/os_io.h"
#include "common/text.h"
#include "journal/files/util.h"
#include "journal/database/connection.h"

namespace halm::journal::files::intent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "halm-intent-";
constexpr std::string_view kSuffix = ".jsonl";
constexpr std::string_view kTmpSuffix = ".rewrite.tmp";

bool id_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string elide(const fs::path& p) { return hostlog::elide_path(p); }

// Size on disk, or nullopt with errno set when the metadata cannot be read.
std::optional<std::uint64_t> stat_size(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::string> remove_path(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("intent_journal_clear {}: {}", elide(p), os_io::os_error_text(errno)));
  }
  return {};
}

fs::path tmp_path_of(const fs::path& journal) {
  std::string name = journal.filename().native();
  if (!text::validate_utf8(name)) name = "halm-intent";
  return journal.parent_path() / (name + std::string(kTmpSuffix));
}

// Steps of the rewrite that may fail; the journal file is untouched until the rename.
std::expected<void, std::string> replace_via_tmp(const fs::path& path, std::string_view content) {
  const fs::path tmp = tmp_path_of(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("intent_journal rewrite open {}: {}", elide(tmp), os_io::os_error_text(errno)));
  if (const int err = os_io::write_all(fd, content); err != 0) {
    ::close(fd);
    return std::unexpected(fmt::format("intent_journal rewrite write {}: {}", elide(tmp), os_io::os_error_text(err)));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("intent_journal rewrite fsync {}: {}", elide(tmp), os_io::os_error_text(err)));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(fmt::format("intent_journal rewrite rename {}: {}", elide(path), os_io::os_error_text(errno)));
  }
  const int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

std::string to_json(const ConditionalResult& r) {
  return fmt::format("{{\"conflict\":{},\"size\":{}}}", r.conflict ? "true" : "false", r.size);
}

std::expected<fs::path, std::string> journal_path(std::string_view id, const Env& env) {
  if (id.empty()) return std::unexpected(std::string("intent journal: empty workspace id"));
  bool ok = id.find("..") == std::string_view::npos;
  for (const char c : id) ok = ok && id_char_ok(c);
  if (!ok) return std::unexpected(fmt::format("intent journal: unsafe workspace id {}", text::debug_quote(id)));
  const auto base = platform_dirs::app_data_dir(env);
  if (!base) return std::unexpected(std::string(database::kNoAppData));
  const fs::path dir = *base / "intent-journal";
  if (!platform_dirs::create_private_dirs(dir))
    return std::unexpected(fmt::format("intent journal mkdir {}: {}", elide(dir), os_io::os_error_text(errno)));
  return dir / (std::string(kPrefix) + std::string(id) + std::string(kSuffix));
}

std::expected<std::string, std::string> read_file(std::string_view id, const Env& env) {
  const fs::path path = HALM_TRY(journal_path(id, env));
  return read_text_or_empty(path, "intent_journal_read", elide(path));
}

std::expected<std::uint64_t, std::string> append_entry(std::string_view id, std::string_view entry, const Env& env) {
  const fs::path path = HALM_TRY(journal_path(id, env));
  std::string line(entry);
  line += '\n';
  std::expected<std::uint64_t, AppendError> r;
  {
    const auto lk = lock_file(path);
    r = append_once(path, line);
  }
  if (!r) {
    const std::string err = r.error().at_open
                                ? fmt::format("intent_journal_append open {}: {}", elide(path), r.error().what)
                                : fmt::format("intent_journal_append write {}: {}", elide(path), r.error().what);
    hostlog::line(fmt::format("[halm:journal] intent APPEND FAILED ws={} err={}", id, err));
    return std::unexpected(err);
  }
  hostlog::line(fmt::format("[halm:journal] intent APPENDED ws={} entry_bytes={} file_bytes={}", id, entry.size(), *r));
  return *r;
}

std::expected<void, std::string> remove_file(std::string_view id, const Env& env) {
  const fs::path path = HALM_TRY(journal_path(id, env));
  std::expected<void, std::string> r;
  {
    const auto lk = lock_file(path);
    r = remove_path(path);
  }
  if (!r) {
    hostlog::line(fmt::format("[halm:journal] intent CLEAR FAILED ws={} err={}", id, r.error()));
    return r;
  }
  hostlog::line(fmt::format("[halm:journal] intent CLEARED ws={}", id));
  return {};
}

std::expected<ConditionalResult, std::string> clear_file_if_unchanged(std::string_view id, std::uint64_t expected,
                                                                      const Env& env) {
  const fs::path path = HALM_TRY(journal_path(id, env));
  std::expected<ConditionalResult, std::string> r;
  {
    // Held across the check and the removal so an append cannot slip in between.
    const auto lk = lock_file(path);
    const auto size = stat_size(path);
    if (!size) {
      if (errno == ENOENT) {
        r = ConditionalResult{false, 0};
      } else {
        r = std::unexpected(
            fmt::format("intent_journal_clear_if_unchanged stat {}: {}", elide(path), os_io::os_error_text(errno)));
      }
    } else if (*size != expected) {
      r = ConditionalResult{true, *size};
    } else {
      auto removed = remove_path(path);
      if (removed) r = ConditionalResult{false, 0};
      else r = std::unexpected(removed.error());
    }
  }
  if (!r) {
    hostlog::line(fmt::format("[halm:journal] intent CONDITIONAL CLEAR FAILED ws={} err={}", id, r.error()));
  } else if (r->conflict) {
    hostlog::line(fmt::format("[halm:journal] intent CLEAR CONFLICT ws={} on_disk_bytes={}", id, r->size));
  } else {
    hostlog::line(fmt::format("[halm:journal] intent CLEARED (size-conditional) ws={}", id));
  }
  return r;
}

std::expected<ConditionalResult, std::string> rewrite_file(std::string_view id, std::string_view content,
                                                           std::optional<std::uint64_t> expected, const Env& env) {
  const fs::path path = HALM_TRY(journal_path(id, env));
  const auto lk = lock_file(path);
  if (expected) {
    const std::uint64_t on_disk = stat_size(path).value_or(0);
    if (on_disk != *expected) {
      hostlog::line(fmt::format("[halm:journal] intent REWRITE CONFLICT ws={} on_disk_bytes={}", id, on_disk));
      return ConditionalResult{true, on_disk};
    }
  }
  if (auto r = replace_via_tmp(path, content); !r) {
    hostlog::line(fmt::format("[halm:journal] intent REWRITE FAILED ws={} err={}", id, r.error()));
    return std::unexpected(r.error());
  }
  const std::uint64_t size = stat_size(path).value_or(0);
  hostlog::line(fmt::format("[halm:journal] intent REWROTE ws={} file_bytes={}", id, size));
  return ConditionalResult{false, size};
}

std::expected<std::uint32_t, std::string> sweep_files(const std::vector<std::string>& keep_ids, const Env& env) {
  const auto base = platform_dirs::app_data_dir(env);
  if (!base) return std::unexpected(std::string(database::kNoAppData));
  const fs::path dir = *base / "intent-journal";
  const std::set<std::string> keep(keep_ids.begin(), keep_ids.end());
  std::uint32_t removed = 0;
  std::uint64_t scanned = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = text::lossy_utf8(it->path().filename().native());
    if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    ++scanned;
    const std::string ws = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (!keep.empty() && keep.contains(ws)) continue;
    const fs::path file = it->path();
    const auto lk = lock_file(file);
    if (::unlink(file.c_str()) != 0) {
      hostlog::line(fmt::format("[halm:journal] intent SWEEP remove FAILED ws={} err={}", ws, os_io::os_error_text(errno)));
      continue;
    }
    (void)::unlink((file.native() + std::string(kTmpSuffix)).c_str());
    hostlog::line(fmt::format("[halm:journal] intent SWEEP removed orphan ws={}", ws));
    ++removed;
  }
  hostlog::line(fmt::format("[halm:journal] intent SWEPT removed={} scanned={} kept={}", removed, scanned, keep.size()));
  return removed;
}

}  // namespace halm::journal::files::intent
