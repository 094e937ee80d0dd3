// Unpacking a bundle as a new bot. Everything is built inside a temporary
// dot-named folder of "bots" through directory descriptors (no entry can reach
// outside it, no link is followed), bot.json is normalised there, and the
// folder is moved onto the bot id in one step that refuses an existing one.
// Every failure removes the temporary folder: a refused bundle leaves nothing.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "agent/bot_bundle.h"
#include "agent/bundle_reader.h"
#include "agent/fs_tree.h"
#include "common/base64.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/wire.h"

namespace halm::bot_bundle {

namespace {

using os_io::os_error_text;

constexpr std::size_t kCopyBuffer = 64 * 1024;
constexpr const char* kDuringExtract = "bundle exceeds 100000000 bytes (during extract)";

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
std::expected<fs_tree::Fd, int> open_folders(int root_fd, const std::vector<std::string>& parts, std::size_t n) {
  const int first = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (first < 0) return std::unexpected(errno);
  fs_tree::Fd cur(first);
  for (std::size_t i = 0; i < n; ++i) {
    if (::mkdirat(cur.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    auto next = fs_tree::open_dir_at(cur.get(), parts[i]);
    if (!next) return std::unexpected(next.error());
    cur = std::move(*next);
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
  std::string raw;
  {
    fs_tree::Fd hold(in);
    char buf[kCopyBuffer];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("read installed bot.json: " + os_error_text(errno));
      }
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  auto parsed = wire::parse(raw);
  if (!parsed) return {};
  wire::Value v = wire::sorted_keys(*parsed);
  normalize_corpus(v);
  const std::string text = pretty_sorted(v);
  const int out = ::openat(dir_fd, "bot.json", O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) return std::unexpected("write normalized bot.json: " + os_error_text(errno));
  fs_tree::Fd hold(out);
  if (int e = os_io::write_all(out, text); e != 0) return std::unexpected("write normalized bot.json: " + os_error_text(e));
  return {};
}

}  // namespace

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
    if (auto ok = text::validate_utf8(*e.path); !ok) return std::unexpected("entry path: " + ok.error());
    if (!is_admitted_entry(*e.path)) continue;
    if (e.size > kMaxFileBytes) continue;
    total = total > std::numeric_limits<std::uint64_t>::max() - e.size ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + e.size;
    if (total > kMaxBundleBytes) return std::unexpected(kDuringExtract);

    const std::vector<std::string> parts = split_plain(*e.path);
    const fs::path dest = shown_dir / joined(parts, parts.size());
    auto parent = open_folders(dir_fd, parts, parts.size() - 1);
    if (!parent)
      return std::unexpected("mkdir " + text::debug_quote((shown_dir / joined(parts, parts.size() - 1)).native()) +
                             ": " + os_error_text(parent.error()));
    const std::string& last = parts.back();
    if (e.type == BundleEntry::Type::Directory) {
      if (::mkdirat(parent->get(), last.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected("mkdir dest: " + os_error_text(errno));
      struct stat st {};
      if (::fstatat(parent->get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("mkdir dest: " + os_error_text(EEXIST));
      continue;
    }
    // A regular or contiguous file: written as a regular file of our own.
    const int fd = ::openat(parent->get(), last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("create " + text::debug_quote(dest.native()) + ": " + os_error_text(errno));
    fs_tree::Fd out(fd);
    for (;;) {
      auto n = r.read(buf.data(), buf.size());
      if (!n) return std::unexpected(r.over_cap() ? std::string(kDuringExtract) : "read entry: " + n.error());
      if (*n == 0) break;
      if (int err = os_io::write_all(fd, std::string_view(buf.data(), *n)); err != 0)
        return std::unexpected("write " + text::debug_quote(dest.native()) + ": " + os_error_text(err));
    }
    ++written;
  }
  if (auto n = normalize_installed(dir_fd); !n) return std::unexpected(n.error());
  return written;
}

std::expected<BotUnpackResult, std::string> unpack_bot(std::string_view bot_id, std::string_view bundle_b64,
                                                       const Env& env) {
  auto dir_r = bot_dir(bot_id, env);
  if (!dir_r) return std::unexpected(dir_r.error());
  const fs::path dir = *dir_r;
  const std::string exists_text = "bot folder already exists; pick a different id: " + path_text(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return std::unexpected(exists_text);
  auto gz = base64::decode(bundle_b64);
  if (!gz) return std::unexpected("base64 decode: " + gz.error());
  if (gz->size() > kMaxBundleBytes) return std::unexpected("bundle exceeds 100000000 bytes");

  auto bots_fd = fs_tree::open_dir(dir.parent_path());
  if (!bots_fd) return std::unexpected("mkdir bot folder: " + os_error_text(bots_fd.error()));
  auto tmp = fs_tree::make_temp_dir_at(bots_fd->get(), kUnpackPrefix);
  if (!tmp) return std::unexpected("mkdir bot folder: " + os_error_text(tmp.error()));
  auto fail = [&](std::string text) -> std::expected<BotUnpackResult, std::string> {
    (void)fs_tree::remove_tree_at(bots_fd->get(), *tmp);
    return std::unexpected(std::move(text));
  };

  std::uint64_t count = 0;
  {
    auto tmp_fd = fs_tree::open_dir_at(bots_fd->get(), *tmp);
    if (!tmp_fd) return fail("mkdir bot folder: " + os_error_text(tmp_fd.error()));
    auto n = extract_bundle(tmp_fd->get(), dir, *gz);
    if (!n) return fail(n.error());
    count = *n;
  }

  // The existence test and the creation are one step: an id taken meanwhile is refused.
  const std::string id(bot_id);
  if (::renameat2(bots_fd->get(), tmp->c_str(), bots_fd->get(), id.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return fail(exists_text);
    if (errno != EINVAL && errno != ENOSYS) return fail("mkdir bot folder: " + os_error_text(errno));
    // A file system without that flag: an exclusive empty folder first, then
    // the rename replaces it.
    if (::mkdirat(bots_fd->get(), id.c_str(), 0777) != 0)
      return fail(errno == EEXIST ? exists_text : "mkdir bot folder: " + os_error_text(errno));
    if (::renameat(bots_fd->get(), tmp->c_str(), bots_fd->get(), id.c_str()) != 0) {
      const int e = errno;
      ::unlinkat(bots_fd->get(), id.c_str(), AT_REMOVEDIR);
      return fail("mkdir bot folder: " + os_error_text(e));
    }
  }
  return BotUnpackResult{id, path_text(dir), count};
}

}  // namespace halm::bot_bundle
