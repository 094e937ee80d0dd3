// Unpacking a bundle as a new bot. Everything is built inside a temporary
// dot-named folder of "bots" (no bot id can name it), bot.json is normalised
// there, and the folder is moved onto the bot id in one step that refuses an
// existing one. Every failure removes the temporary folder: a refused bundle
// leaves nothing behind.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/bot_bundle.h"
#include "agent/fs_tree.h"
#include "common/base64.h"
#include "common/os_io.h"
#include "common/try.h"

namespace halm::agent::bot_bundle {

using os_io::os_error_text;

std::expected<BotUnpackResult, std::string> unpack_bot(std::string_view bot_id, std::string_view bundle_b64,
                                                       const Env& env) {
  const fs::path dir = HALM_TRY(bot_dir(bot_id, env));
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
    if (::mkdirat(bots_fd->get(), id.c_str(), 0700) != 0)
      return fail(errno == EEXIST ? exists_text : "mkdir bot folder: " + os_error_text(errno));
    if (::renameat(bots_fd->get(), tmp->c_str(), bots_fd->get(), id.c_str()) != 0) {
      const int e = errno;
      ::unlinkat(bots_fd->get(), id.c_str(), AT_REMOVEDIR);
      return fail("mkdir bot folder: " + os_error_text(e));
    }
  }
  return BotUnpackResult{id, path_text(dir), count};
}

}  // namespace halm::agent::bot_bundle
