// Bot folders: ids, the scaffold manifest, the corpus copy, scaffolding and
// the corpus and folder commands.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/bot_bundle.h"
#include "agent/fs_tree.h"
#include "app/platform_dirs.h"
#include "app/reveal.h"
#include "common/json_writer.h"
#include "common/os_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/try.h"
#include "common/walk.h"
#include "common/wire.h"

namespace halm::agent::bot_bundle {

namespace {

using os_io::os_error_text;

// Follows links, so is_dir takes a link to a folder for a folder. The contents of st count only
// when this answers true.
bool stat_follow(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }
bool is_dir(const fs::path& p) {
  struct stat st {};
  return stat_follow(p, st) && S_ISDIR(st.st_mode);
}

std::expected<void, std::string> write_whole(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  held_dir::Fd hold(fd);
  if (int e = os_io::write_all(fd, bytes); e != 0) return std::unexpected(os_error_text(e));
  return {};
}

std::string contains_bot_text(const fs::path& canonical_source) {
  return "corpus source (" + path_text(canonical_source) +
         ") contains the bot's own folder; copying it would copy the destination into itself and destroy every "
         "bot's corpus on the way";
}

// The path of `p` below `root` as the walk spelt it ("a/b.md").
std::string_view relative_to(std::string_view p, std::string_view root) {
  // "/src/a/b.md" below "/src" gives "/a/b.md" and then "a/b.md". The min keeps substr from
  // throwing when p is shorter than root; that p starts with root is assumed, not checked.
  std::string_view rel = p.substr(std::min(root.size(), p.size()));
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return rel;
}

// Entries that are neither folders nor links below `corpus` (itself not
// followed when it is a link); unreadable parts are passed over.
std::uint64_t count_corpus_files(const fs::path& corpus) {
  struct stat st {};
  if (::lstat(corpus.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return 0;
  std::uint64_t n = 0;
  walk::walk(corpus, {}, [&](const walk::Entry& e) {
    if (e.kind != walk::Kind::Dir && e.kind != walk::Kind::Symlink) ++n;
    return walk::Visit::Continue;
  });
  return n;
}

}  // namespace

// ---- ids and folders

std::expected<void, std::string> check_bot_id(std::string_view id) {
  // Without dots and slashes an accepted id is one plain path component, never ".." or a nested
  // path, so bot_dir can append it to "bots" as it is. Characters are judged before length, so a
  // long id with a bad character gets the character message; 80 bytes pass, 81 fail.
  if (id.empty()) return std::unexpected("bot_id is empty");
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::unexpected("bot_id has illegal chars: " + std::string(id));
  }
  if (id.size() > kMaxBotIdBytes) return std::unexpected("bot_id too long");
  return {};
}

std::expected<fs::path, std::string> bots_root(const Env& env) {
  auto root = platform_dirs::app_data_root(env);
  if (!root) return std::unexpected("app data root unavailable");
  const fs::path bots = *root / "bots";
  if (!platform_dirs::create_private_dirs(bots)) return std::unexpected("mkdir bots root: " + os_error_text(errno));
  return bots;
}

// The id is checked first, so a refused one creates nothing. An accepted one creates "bots" as a
// side effect, even when the caller, such as folder_exists, only asks a question.
std::expected<fs::path, std::string> bot_dir(std::string_view id, const Env& env) {
  HALM_TRY_VOID(check_bot_id(id));
  const fs::path bots = HALM_TRY(bots_root(env));
  return bots / std::string(id);
}

// ---- manifests

std::string scaffold_manifest(const ScaffoldSpec& spec) {
  wire::Object corpus{{"mode", spec.corpus_mode}};
  // Only a linked corpus records its source; for an owned one scaffold copies the documents, and
  // the outside path stays out of the manifest.
  if (spec.corpus_mode == "linked" && spec.corpus_source) corpus.emplace_back("source", *spec.corpus_source);
  wire::Object m{{"version", 2},
                 {"kind", "halm-bot"},
                 {"name", spec.name},
                 {"instructions_file", "instructions.md"},
                 {"mode", "chat"},
                 {"corpus", wire::Value(std::move(corpus))}};
  // This condition and the next must match the ones in scaffold that write the prompt files, or
  // the manifest would name a file that is not there.
  if (spec.welcome_message && !text::trim(*spec.welcome_message).empty())
    m.emplace_back("welcomeMessageFile", "prompts/welcome.md");
  if (spec.suggested_questions && !spec.suggested_questions->empty())
    m.emplace_back("suggestedQuestionsFile", "prompts/suggested.json");
  if (spec.expose_mcp.value_or(false)) m.emplace_back("exposeMcp", true);
  return pretty_sorted(wire::Value(std::move(m)));
}

// ---- the corpus copy

std::expected<std::uint64_t, std::string> copy_corpus_tree(const fs::path& src, const fs::path& dst) {
  if (!is_dir(src)) return std::unexpected("corpus source not a directory: " + path_text(src));
  // Set by either callback and read after the walk. The first failure is kept, and the entry
  // callback stops the walk as soon as it sees one.
  std::optional<std::string> failure;
  std::uint64_t copied = 0;
  const std::string root = src.native();
  walk::walk(
      src, {},
      [&](const walk::Entry& e) {
        if (failure) return walk::Visit::Stop;
        // Folders are entered whatever their name; links and anything but
        // regular files are passed over.
        if (e.depth == 0 || e.kind != walk::Kind::File) return walk::Visit::Continue;
        const std::string_view rel = relative_to(e.path, root);
        // Judged on the relative path, so a dot folder in the source's own location, as in
        // "/home/.notes", excludes nothing, while ".git/a.md" below it is refused.
        if (!is_packable_path(rel) || !is_corpus_file(rel)) return walk::Visit::Continue;
        const fs::path target = dst / fs::path(std::string(rel));
        if (!platform_dirs::create_private_dirs(target.parent_path())) {
          failure = "mkdir " + text::debug_quote(target.parent_path().native()) + ": " + os_error_text(errno);
          return walk::Visit::Stop;
        }
        if (auto r = fs_tree::copy_file(e.path, target); !r) {
          failure = "copy " + text::debug_quote(e.path) + " → " + text::debug_quote(target.native()) + ": " +
                    os_error_text(r.error());
          return walk::Visit::Stop;
        }
        ++copied;
        return walk::Visit::Continue;
      },
      [&](const walk::Error& err) {
        if (!failure) failure = "walk " + path_text(src) + ": " + path_text(err.path) + ": " + err.text;
      });
  // Files copied before the failure remain in dst; set_corpus removes its temporary folder for
  // that reason.
  if (failure) return std::unexpected(*failure);
  return copied;
}

// ---- scaffold

std::expected<ScaffoldResult, std::string> scaffold(const ScaffoldSpec& spec, const Env& env) {
  const fs::path dir = HALM_TRY(bot_dir(spec.bot_id, env));
  struct stat st {};
  if (stat_follow(dir, st)) return std::unexpected("bot folder already exists: " + path_text(dir));

  const bool owned_copy = spec.corpus_mode == "owned" && spec.corpus_source.has_value();
  // A source that holds "bots" would meet its own copies while it copies them:
  // refused before anything is created.
  if (owned_copy && is_dir(*spec.corpus_source)) {
    std::error_code e1, e2;
    const fs::path source = fs::canonical(*spec.corpus_source, e1);
    // The bot folder does not exist yet and canonical needs an existing path, so its parent is
    // resolved and the name added. With bots at "/data/bots" and id "b1", a source of "/data"
    // contains "/data/bots/b1" and is refused.
    const fs::path bots = fs::canonical(dir.parent_path(), e2);
    if (!e1 && !e2 && paths::within(bots / dir.filename(), source)) return std::unexpected(contains_bot_text(source));
  }

  // Created exclusively: of two scaffolds of one id, the second is refused.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return std::unexpected("bot folder already exists: " + path_text(dir));
    return std::unexpected("mkdir bot folder: " + os_error_text(errno));
  }
  if (::mkdir((dir / "corpus").c_str(), 0700) != 0) return std::unexpected("mkdir corpus: " + os_error_text(errno));
  if (::mkdir((dir / "prompts").c_str(), 0700) != 0) return std::unexpected("mkdir prompts: " + os_error_text(errno));

  // Trimming only decides whether there is a message; the text itself is written untrimmed.
  if (spec.welcome_message && !text::trim(*spec.welcome_message).empty()) {
    if (auto w = write_whole(dir / "prompts" / "welcome.md", *spec.welcome_message); !w)
      return std::unexpected("write welcome.md: " + w.error());
  }
  if (spec.suggested_questions && !spec.suggested_questions->empty()) {
    const std::string q = wire::json_array(*spec.suggested_questions, wire::Layout::Pretty);
    if (auto w = write_whole(dir / "prompts" / "suggested.json", q); !w)
      return std::unexpected("write suggested.json: " + w.error());
  }
  // delete_folder looks for this file, so once it is written, a scaffold that fails in a later
  // step can be removed with that command.
  if (auto w = write_whole(dir / "bot.json", scaffold_manifest(spec)); !w)
    return std::unexpected("write bot.json: " + w.error());
  if (auto w = write_whole(dir / "instructions.md", spec.instructions); !w)
    return std::unexpected("write instructions.md: " + w.error());

  std::uint64_t copied = 0;
  if (owned_copy) {
    copied = HALM_TRY(copy_corpus_tree(*spec.corpus_source, dir / "corpus"));
  }
  return ScaffoldResult{spec.bot_id, path_text(dir), copied};
}

// ---- corpus and folder commands

std::expected<SetCorpusResult, std::string> set_corpus(std::string_view bot_id, const CorpusSpec& corpus,
                                                       const Env& env) {
  const fs::path dir = HALM_TRY(bot_dir(bot_id, env));
  if (!is_dir(dir)) return std::unexpected("bot folder missing: " + path_text(dir));

  std::optional<std::string> source;
  if (corpus.source) {
    const std::string_view t = text::trim(*corpus.source);
    // A blank source counts as none, so "owned" with only spaces empties the corpus instead of
    // failing.
    if (!t.empty()) source = std::string(t);
  }
  if (source) {
    // Checked whatever the mode, so even a "linked" corpus is refused when its source is not a
    // folder or overlaps the bot's folder.
    if (!is_dir(*source)) return std::unexpected("corpus source not a directory: " + *source);
    std::error_code ec;
    const fs::path csrc = fs::canonical(*source, ec);
    if (ec) return std::unexpected("resolve corpus source " + *source + ": " + os_error_text(ec));
    // Both paths are made canonical so that links and ".." do not hide an overlap, which is then
    // tested in both directions.
    const fs::path cdir = fs::canonical(dir, ec);
    if (ec) return std::unexpected("resolve bot folder " + path_text(dir) + ": " + os_error_text(ec));
    if (paths::within(csrc, cdir))
      return std::unexpected("corpus source is inside the bot's own folder (" + path_text(csrc) +
                             "); setting the corpus empties corpus/ first, so this would delete the very documents "
                             "it was asked to copy");
    if (paths::within(cdir, csrc)) return std::unexpected(contains_bot_text(csrc));
  }

  auto bot_fd = fs_tree::open_dir(dir);
  if (!bot_fd) return std::unexpected("clear corpus: " + os_error_text(bot_fd.error()));
  const fs::path corpus_dir = dir / "corpus";
  struct stat st {};
  // True for anything named corpus, a link or a plain file included, since each of them would
  // occupy the name the new folder needs.
  const bool had_corpus = ::fstatat(bot_fd->get(), "corpus", &st, AT_SYMLINK_NOFOLLOW) == 0;
  SetCorpusResult out{std::string(bot_id), path_text(dir), 0, 0};

  if (corpus.mode == "owned" && source) {
    // The new corpus is copied beside the old one and swapped in whole: a
    // failed copy leaves the old corpus as it was.
    auto tmp = fs_tree::make_temp_dir_at(bot_fd->get(), kCorpusSwapPrefix);
    // The temporary folder is made inside the bot folder, beside corpus, because a rename does not
    // work across file systems.
    if (!tmp) return std::unexpected("mkdir corpus: " + os_error_text(tmp.error()));
    auto n = copy_corpus_tree(*source, dir / *tmp);
    if (!n) {
      (void)fs_tree::remove_tree_at(bot_fd->get(), *tmp);
      return std::unexpected(n.error());
    }
    out.files_copied = *n;
    // Counted before the swap; afterwards the name corpus stands for the new files.
    out.files_cleared = had_corpus ? count_corpus_files(corpus_dir) : 0;
    if (had_corpus) {
      if (::renameat2(bot_fd->get(), tmp->c_str(), bot_fd->get(), "corpus", RENAME_EXCHANGE) == 0) {
        // After the exchange the temporary name holds the old corpus, so this removes the old
        // files. An error here means some of them may remain, while the new corpus is already in
        // place.
        if (auto r = fs_tree::remove_tree_at(bot_fd->get(), *tmp); !r) return std::unexpected("clear corpus: " + r.error());
        return out;
      }
      // EINVAL and ENOSYS are taken to mean that the exchange is not supported, and the code goes
      // on to remove and rename. On other errors the copy is dropped and the old corpus stays.
      if (errno != EINVAL && errno != ENOSYS) {
        // Saved before the cleanup, whose own system calls may overwrite errno.
        const int e = errno;
        (void)fs_tree::remove_tree_at(bot_fd->get(), *tmp);
        return std::unexpected("clear corpus: " + os_error_text(e));
      }
      // A file system without exchange: the old corpus goes first.
      if (auto r = fs_tree::remove_tree_at(bot_fd->get(), "corpus"); !r) {
        (void)fs_tree::remove_tree_at(bot_fd->get(), *tmp);
        return std::unexpected("clear corpus: " + r.error());
      }
    }
    // Reached when there was no corpus, or once the old one was removed for lack of an exchange,
    // so the name is expected to be free.
    if (::renameat(bot_fd->get(), tmp->c_str(), bot_fd->get(), "corpus") != 0) {
      const int e = errno;
      (void)fs_tree::remove_tree_at(bot_fd->get(), *tmp);
      return std::unexpected("mkdir corpus: " + os_error_text(e));
    }
    return out;
  }

  // The remaining cases, "owned" without a source included, end with an empty corpus folder.
  if (had_corpus) {
    out.files_cleared = count_corpus_files(corpus_dir);
    if (auto r = fs_tree::remove_tree_at(bot_fd->get(), "corpus"); !r) return std::unexpected("clear corpus: " + r.error());
  }
  if (::mkdirat(bot_fd->get(), "corpus", 0700) != 0 && errno != EEXIST)
    return std::unexpected("mkdir corpus: " + os_error_text(errno));
  return out;
}

// "linked" and "none" answer before the id is looked at, so a bad id is no error there and no
// folder is made. Other modes get the path of the bot's own corpus folder, and nothing checks that
// it exists.
std::expected<std::string, std::string> corpus_path(std::string_view bot_id, std::string_view corpus_mode,
                                                    const std::optional<std::string>& corpus_source, const Env& env) {
  if (corpus_mode == "linked") return corpus_source.value_or("");
  if (corpus_mode == "none") return std::string();
  const fs::path dir = HALM_TRY(bot_dir(bot_id, env));
  return path_text(dir / "corpus");
}

std::expected<std::string, std::string> folder_path(std::string_view bot_id, const Env& env) {
  const fs::path dir = HALM_TRY(bot_dir(bot_id, env));
  return path_text(dir);
}

// False covers both a missing folder and something else under that name; an error means the id was
// refused or the "bots" folder could not be had.
std::expected<bool, std::string> folder_exists(std::string_view bot_id, const Env& env) {
  const fs::path dir = HALM_TRY(bot_dir(bot_id, env));
  return is_dir(dir);
}

std::expected<void, std::string> delete_folder(std::string_view bot_id, const Env& env) {
  const fs::path dir = HALM_TRY(bot_dir(bot_id, env));
  // Nothing to delete counts as success, so a delete can be repeated.
  if (!is_dir(dir)) return {};
  struct stat st {};
  // The tree is removed only if it holds a bot.json that is a regular file or a link to one; a
  // folder without it is left untouched.
  if (!stat_follow(dir / "bot.json", st) || !S_ISREG(st.st_mode))
    return std::unexpected("refusing to delete — no bot.json marker at " + path_text(dir));
  if (auto r = fs_tree::remove_tree(dir); !r) return std::unexpected("remove bot folder: " + r.error());
  return {};
}

std::expected<void, std::string> show_in_folder(std::string_view bot_id, const Env& env) {
  const fs::path dir = HALM_TRY(bot_dir(bot_id, env));
  struct stat st {};
  if (!stat_follow(dir, st)) return std::unexpected("bot folder missing: " + path_text(dir));
  return reveal::show_folder(dir);
}

}  // namespace halm::agent::bot_bundle
