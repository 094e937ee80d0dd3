// The extraction of an unpack: admitted entries written below one folder
// through directory descriptors only (mkdirat, openat with O_NOFOLLOW, every
// parent opened O_DIRECTORY|O_NOFOLLOW), so no entry reaches outside it and
// no link is followed; then the installed bot.json normalised.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "agent/bot_bundle.h"
#include "agent/bundle_reader.h"
#include "agent/fs_tree.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"
#include "common/wire.h"

namespace halm::agent::bot_bundle {

namespace {

using os_io::os_error_text;

constexpr std::size_t kCopyBuffer = 64 * 1024;
// Answered for both ceilings: the sum of the admitted entries' sizes and the reader's own cap on
// inflated bytes.
constexpr const char* kDuringExtract = "bundle exceeds 100000000 bytes (during extract)";

// Cuts at each slash and drops empty parts, so "corpus//a.md" gives corpus and a.md, and a
// trailing slash adds nothing. Dots get no special treatment; is_admitted_entry has to refuse them
// beforehand.
std::vector<std::string> split_plain(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += '/';
    s += parts[i];
  }
  return s;
}

// Opens (creating when missing) the folders parts[0..n) below `root_fd`, one
// level at a time and never through a link. The error is errno.
std::expected<held_dir::Fd, int> open_folders(int root_fd, const std::vector<std::string>& parts, std::size_t n) {
  // Works on a duplicate so the result can own its descriptor while root_fd stays the caller's;
  // with n = 0 that duplicate is itself the answer.
  const int first = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (first < 0) return std::unexpected(errno);
  held_dir::Fd cur(first);
  for (std::size_t i = 0; i < n; ++i) {
    // EEXIST is normal, as several entries can share a parent; the open that follows decides
    // whether the name is a real folder.
    if (::mkdirat(cur.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    cur = HALM_TRY(fs_tree::open_dir_at(cur.get(), parts[i]));
  }
  return cur;
}

// Rewrites the installed bot.json with an owned corpus, in the sorted pretty
// form. A file that does not parse stays as extracted.
std::expected<void, std::string> normalize_installed(int dir_fd) {
  struct stat st {};
  if (::fstatat(dir_fd, "bot.json", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return {};
  const int in = ::openat(dir_fd, "bot.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected("read installed bot.json: " + os_error_text(errno));
  held_dir::Fd hold(in);
  auto raw = os_io::read_fd(in, kMaxFileBytes);
  if (!raw) return std::unexpected("read installed bot.json: " + os_error_text(raw.error()));
  auto parsed = wire::parse(*raw);
  if (!parsed) return {};
  wire::Value v = wire::sorted_keys(*parsed);
  normalize_corpus(v);
  // The full text is ready before the file is opened with O_TRUNC, so a manifest that cannot be
  // read or parsed is not emptied.
  const std::string text = pretty_sorted(v);
  const int out = ::openat(dir_fd, "bot.json", O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) return std::unexpected("write normalized bot.json: " + os_error_text(errno));
  held_dir::Fd hold_out(out);
  if (int e = os_io::write_all(out, text); e != 0) return std::unexpected("write normalized bot.json: " + os_error_text(e));
  return {};
}

}  // namespace

// Entries are handled in stream order in one pass. An error return leaves the files written so far
// below dir_fd; nothing here removes them.
std::expected<std::uint64_t, std::string> extract_bundle(int dir_fd, const fs::path& shown_dir, std::string_view gz) {
  auto reader = BundleReader::open(gz, kMaxInflatedBytes);
  if (!reader) return std::unexpected("tar entries: " + reader.error());
  BundleReader& r = **reader;
  std::uint64_t total = 0;
  std::uint64_t written = 0;
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto next = r.next();
    if (!next) return std::unexpected(r.over_cap() ? std::string(kDuringExtract) : "tar entry: " + next.error());
    if (!*next) break;
    const BundleEntry& e = **next;
    if (e.type == BundleEntry::Type::Other || e.hard_link || e.sparse) continue;
    if (!e.path) return std::unexpected("entry path: the reader gave no name for the entry");
    // Runs before the admission test, so one name that is not UTF-8 fails the whole unpack even if
    // the entry would have been skipped.
    if (auto ok = text::validate_utf8(*e.path); !ok) return std::unexpected("entry path: " + ok.error());
    if (!is_admitted_entry(*e.path)) continue;
    // Left out silently and before the sum, so a 60,000,000-byte entry uses up none of the
    // 100,000,000 allowed for admitted files.
    if (e.size > kMaxFileBytes) continue;
    total = total > std::numeric_limits<std::uint64_t>::max() - e.size ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + e.size;
    // Two files of 50,000,000 bytes reach the limit exactly and pass; one more byte fails before
    // its file is created.
    if (total > kMaxBundleBytes) return std::unexpected(kDuringExtract);

    const std::vector<std::string> parts = split_plain(*e.path);
    const fs::path dest = shown_dir / joined(parts, parts.size());
    // For "corpus/a/b.md" this opens corpus, then a, and b.md is made inside a. There must be at
    // least one part: with none, size() - 1 would wrap and back() would be undefined.
    auto parent = open_folders(dir_fd, parts, parts.size() - 1);
    if (!parent)
      return std::unexpected("mkdir " + text::debug_quote((shown_dir / joined(parts, parts.size() - 1)).native()) +
                             ": " + os_error_text(parent.error()));
    const std::string& last = parts.back();
    if (e.type == BundleEntry::Type::Directory) {
      if (::mkdirat(parent->get(), last.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("mkdir dest: " + os_error_text(errno));
      // EEXIST above may come from a file or a link of that name, so the name is looked at again
      // without following links.
      struct stat st {};
      if (::fstatat(parent->get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("mkdir dest: " + os_error_text(EEXIST));
      continue;
    }
    // A regular or contiguous file: written as a regular file of our own.
    const int fd = ::openat(parent->get(), last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("create " + text::debug_quote(dest.native()) + ": " + os_error_text(errno));
    held_dir::Fd out(fd);
    for (;;) {
      auto n = r.read(buf.data(), buf.size());
      if (!n) return std::unexpected(r.over_cap() ? std::string(kDuringExtract) : "read entry: " + n.error());
      if (*n == 0) break;
      if (int err = os_io::write_all(fd, std::string_view(buf.data(), *n)); err != 0)
        return std::unexpected("write " + text::debug_quote(dest.native()) + ": " + os_error_text(err));
    }
    // Counts files written, not distinct names: a repeated name is truncated, written again and
    // counted twice. Folders are not counted.
    ++written;
  }
  // Waits for the last entry, since bot.json may stand anywhere in the stream and a later
  // duplicate would overwrite the normalised one.
  HALM_TRY_VOID(normalize_installed(dir_fd));
  return written;
}

}  // namespace halm::agent::bot_bundle
