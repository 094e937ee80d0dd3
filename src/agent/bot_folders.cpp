// Bot folders: ids, the path filters, manifests, the corpus copy, scaffolding
// and the corpus and folder commands.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "agent/bot_bundle.h"
#include "agent/fs_tree.h"
#include "app/reveal.h"
#include "common/json_writer.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/walk.h"
#include "common/wire.h"

namespace halm::bot_bundle {

namespace {

using os_io::os_error_text;

constexpr std::array<std::string_view, 12> kSkipNames = {".git",  ".env",   "dist",   "venv",  ".halm",     "build",
                                                         ".next", ".venv",  "target", ".cache", ".ds_store", "node_modules"};
constexpr std::array<std::string_view, 9> kCorpusExtensions = {"md",  "markdown", "txt", "text", "csv",
                                                               "json", "yaml",     "yml", "pdf"};
// Longer entry names are passed over by an unpack: no file system takes them
// whole, and a deep one would only build folders.
constexpr std::size_t kMaxEntryName = 4096;

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = p.find('/', i);
    const std::string_view c = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!c.empty()) out.push_back(c);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

bool is_skip_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (auto s : kSkipNames)
    if (lower == s) return true;
  return false;
}

bool stat_follow(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }
bool is_dir(const fs::path& p) {
  struct stat st {};
  return stat_follow(p, st) && S_ISDIR(st.st_mode);
}

std::expected<void, std::string> write_whole(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  fs_tree::Fd hold(fd);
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
  std::error_code ec;
  fs::create_directories(bots, ec);
  if (ec) return std::unexpected("mkdir bots root: " + os_error_text(ec));
  return bots;
}

std::expected<fs::path, std::string> bot_dir(std::string_view id, const Env& env) {
  if (auto ok = check_bot_id(id); !ok) return std::unexpected(ok.error());
  auto bots = bots_root(env);
  if (!bots) return std::unexpected(bots.error());
  return *bots / std::string(id);
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

// ---- path filters

bool is_packable_path(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return false;
  for (auto c : components(rel)) {
    if (c.front() == '.' || is_skip_name(c)) return false;  // ".", ".." and every hidden name
  }
  return true;
}

bool is_corpus_file(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return false;
  const std::string_view name = parts.back();
  if (name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::validate_utf8(ext)) return false;
  const std::string lower = text::ascii_lower(ext);
  for (auto e : kCorpusExtensions)
    if (lower == e) return true;
  return false;
}

bool is_under_corpus(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return false;
  auto parts = components(rel);
  return !parts.empty() && parts.front() == "corpus";
}

bool is_admitted_entry(std::string_view entry_path) {
  if (entry_path.empty() || entry_path.size() > kMaxEntryName || entry_path.front() == '/') return false;
  if (entry_path.find('\0') != std::string_view::npos) return false;
  auto parts = components(entry_path);
  if (parts.empty()) return false;
  std::string name;
  for (auto c : parts) {
    if (c == "." || c == "..") return false;
    if (!name.empty()) name += '/';
    name += c;
  }
  if (!is_packable_path(name)) return false;
  auto ends = [&](std::string_view s) { return name.ends_with(s); };
  if (name == "bot.json" || name == "instructions.md") return true;
  if (name.starts_with("prompts/")) return ends(".md") || ends(".json");
  if (name.starts_with("examples/")) return ends(".md") || ends(".jsonl");
  if (name.starts_with("corpus/")) return is_corpus_file(name);
  return false;
}

// ---- manifests

std::string pretty_sorted(const wire::Value& v) { return wire::write_pretty(wire::sorted_keys(v)); }

std::string scaffold_manifest(const ScaffoldSpec& spec) {
  wire::Object corpus{{"mode", spec.corpus_mode}};
  if (spec.corpus_mode == "linked" && spec.corpus_source) corpus.emplace_back("source", *spec.corpus_source);
  wire::Object m{{"version", 2},
                 {"kind", "halm-bot"},
                 {"name", spec.name},
                 {"instructions_file", "instructions.md"},
                 {"mode", "chat"},
                 {"corpus", wire::Value(std::move(corpus))}};
  if (spec.welcome_message && !text::trim(*spec.welcome_message).empty())
    m.emplace_back("welcomeMessageFile", "prompts/welcome.md");
  if (spec.suggested_questions && !spec.suggested_questions->empty())
    m.emplace_back("suggestedQuestionsFile", "prompts/suggested.json");
  if (spec.expose_mcp.value_or(false)) m.emplace_back("exposeMcp", true);
  return pretty_sorted(wire::Value(std::move(m)));
}

void normalize_corpus(wire::Value& root) {
  if (!root.is_object()) return;
  for (auto& [key, value] : root.obj()) {
    if (key != "corpus" || !value.is_object()) continue;
    auto& members = value.obj();
    std::erase_if(members, [](const wire::Member& m) { return m.first == "source" || m.first == "mode"; });
    members.emplace_back("mode", "owned");
  }
}

// ---- the corpus copy

std::expected<std::uint64_t, std::string> copy_corpus_tree(const fs::path& src, const fs::path& dst) {
  if (!is_dir(src)) return std::unexpected("corpus source not a directory: " + path_text(src));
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
        if (!is_packable_path(rel) || !is_corpus_file(rel)) return walk::Visit::Continue;
        const fs::path target = dst / fs::path(std::string(rel));
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
          failure = "mkdir " + text::debug_quote(target.parent_path().native()) + ": " + os_error_text(ec);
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
  if (failure) return std::unexpected(*failure);
  return copied;
}

// ---- scaffold

std::expected<ScaffoldResult, std::string> scaffold(const ScaffoldSpec& spec, const Env& env) {
  auto dir_r = bot_dir(spec.bot_id, env);
  if (!dir_r) return std::unexpected(dir_r.error());
  const fs::path dir = *dir_r;
  struct stat st {};
  if (stat_follow(dir, st)) return std::unexpected("bot folder already exists: " + path_text(dir));

  const bool owned_copy = spec.corpus_mode == "owned" && spec.corpus_source.has_value();
  // A source that holds "bots" would meet its own copies while it copies them:
  // refused before anything is created.
  if (owned_copy && is_dir(*spec.corpus_source)) {
    std::error_code e1, e2;
    const fs::path source = fs::canonical(*spec.corpus_source, e1);
    const fs::path bots = fs::canonical(dir.parent_path(), e2);
    if (!e1 && !e2 && fs_tree::lies_within(bots / dir.filename(), source)) return std::unexpected(contains_bot_text(source));
  }

  // Created exclusively: of two scaffolds of one id, the second is refused.
  if (::mkdir(dir.c_str(), 0777) != 0) {
    if (errno == EEXIST) return std::unexpected("bot folder already exists: " + path_text(dir));
    return std::unexpected("mkdir bot folder: " + os_error_text(errno));
  }
  if (::mkdir((dir / "corpus").c_str(), 0777) != 0) return std::unexpected("mkdir corpus: " + os_error_text(errno));
  if (::mkdir((dir / "prompts").c_str(), 0777) != 0) return std::unexpected("mkdir prompts: " + os_error_text(errno));

  if (spec.welcome_message && !text::trim(*spec.welcome_message).empty()) {
    if (auto w = write_whole(dir / "prompts" / "welcome.md", *spec.welcome_message); !w)
      return std::unexpected("write welcome.md: " + w.error());
  }
  if (spec.suggested_questions && !spec.suggested_questions->empty()) {
    const std::string q = wire::json_array(*spec.suggested_questions, wire::Layout::Pretty);
    if (auto w = write_whole(dir / "prompts" / "suggested.json", q); !w)
      return std::unexpected("write suggested.json: " + w.error());
  }
  if (auto w = write_whole(dir / "bot.json", scaffold_manifest(spec)); !w)
    return std::unexpected("write bot.json: " + w.error());
  if (auto w = write_whole(dir / "instructions.md", spec.instructions); !w)
    return std::unexpected("write instructions.md: " + w.error());

  std::uint64_t copied = 0;
  if (owned_copy) {
    auto n = copy_corpus_tree(*spec.corpus_source, dir / "corpus");
    if (!n) return std::unexpected(n.error());
    copied = *n;
  }
  return ScaffoldResult{spec.bot_id, path_text(dir), copied};
}

// ---- corpus and folder commands

std::expected<SetCorpusResult, std::string> set_corpus(std::string_view bot_id, const CorpusSpec& corpus,
                                                       const Env& env) {
  auto dir_r = bot_dir(bot_id, env);
  if (!dir_r) return std::unexpected(dir_r.error());
  const fs::path dir = *dir_r;
  if (!is_dir(dir)) return std::unexpected("bot folder missing: " + path_text(dir));

  std::optional<std::string> source;
  if (corpus.source) {
    const std::string_view t = text::trim(*corpus.source);
    if (!t.empty()) source = std::string(t);
  }
  if (source) {
    if (!is_dir(*source)) return std::unexpected("corpus source not a directory: " + *source);
    std::error_code ec;
    const fs::path csrc = fs::canonical(*source, ec);
    if (ec) return std::unexpected("resolve corpus source " + *source + ": " + os_error_text(ec));
    const fs::path cdir = fs::canonical(dir, ec);
    if (ec) return std::unexpected("resolve bot folder " + path_text(dir) + ": " + os_error_text(ec));
    if (fs_tree::lies_within(csrc, cdir))
      return std::unexpected("corpus source is inside the bot's own folder (" + path_text(csrc) +
                             "); setting the corpus empties corpus/ first, so this would delete the very documents "
                             "it was asked to copy");
    if (fs_tree::lies_within(cdir, csrc)) return std::unexpected(contains_bot_text(csrc));
  }

  auto bot_fd = fs_tree::open_dir(dir);
  if (!bot_fd) return std::unexpected("clear corpus: " + os_error_text(bot_fd.error()));
  const fs::path corpus_dir = dir / "corpus";
  struct stat st {};
  const bool had_corpus = ::fstatat(bot_fd->get(), "corpus", &st, AT_SYMLINK_NOFOLLOW) == 0;
  SetCorpusResult out{std::string(bot_id), path_text(dir), 0, 0};

  if (corpus.mode == "owned" && source) {
    // The new corpus is copied beside the old one and swapped in whole: a
    // failed copy leaves the old corpus as it was.
    auto tmp = fs_tree::make_temp_dir_at(bot_fd->get(), kCorpusSwapPrefix);
    if (!tmp) return std::unexpected("mkdir corpus: " + os_error_text(tmp.error()));
    auto n = copy_corpus_tree(*source, dir / *tmp);
    if (!n) {
      (void)fs_tree::remove_tree_at(bot_fd->get(), *tmp);
      return std::unexpected(n.error());
    }
    out.files_copied = *n;
    out.files_cleared = had_corpus ? count_corpus_files(corpus_dir) : 0;
    if (had_corpus) {
      if (::renameat2(bot_fd->get(), tmp->c_str(), bot_fd->get(), "corpus", RENAME_EXCHANGE) == 0) {
        if (auto r = fs_tree::remove_tree_at(bot_fd->get(), *tmp); !r) return std::unexpected("clear corpus: " + r.error());
        return out;
      }
      if (errno != EINVAL && errno != ENOSYS) {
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
    if (::renameat(bot_fd->get(), tmp->c_str(), bot_fd->get(), "corpus") != 0) {
      const int e = errno;
      (void)fs_tree::remove_tree_at(bot_fd->get(), *tmp);
      return std::unexpected("mkdir corpus: " + os_error_text(e));
    }
    return out;
  }

  if (had_corpus) {
    out.files_cleared = count_corpus_files(corpus_dir);
    if (auto r = fs_tree::remove_tree_at(bot_fd->get(), "corpus"); !r) return std::unexpected("clear corpus: " + r.error());
  }
  if (::mkdirat(bot_fd->get(), "corpus", 0777) != 0 && errno != EEXIST)
    return std::unexpected("mkdir corpus: " + os_error_text(errno));
  return out;
}

std::expected<std::string, std::string> corpus_path(std::string_view bot_id, std::string_view corpus_mode,
                                                    const std::optional<std::string>& corpus_source, const Env& env) {
  if (corpus_mode == "linked") return corpus_source.value_or("");
  if (corpus_mode == "none") return std::string();
  auto dir = bot_dir(bot_id, env);
  if (!dir) return std::unexpected(dir.error());
  return path_text(*dir / "corpus");
}

std::expected<std::string, std::string> folder_path(std::string_view bot_id, const Env& env) {
  auto dir = bot_dir(bot_id, env);
  if (!dir) return std::unexpected(dir.error());
  return path_text(*dir);
}

std::expected<bool, std::string> folder_exists(std::string_view bot_id, const Env& env) {
  auto dir = bot_dir(bot_id, env);
  if (!dir) return std::unexpected(dir.error());
  return is_dir(*dir);
}

std::expected<void, std::string> delete_folder(std::string_view bot_id, const Env& env) {
  auto dir = bot_dir(bot_id, env);
  if (!dir) return std::unexpected(dir.error());
  if (!is_dir(*dir)) return {};
  struct stat st {};
  if (!stat_follow(*dir / "bot.json", st) || !S_ISREG(st.st_mode))
    return std::unexpected("refusing to delete — no bot.json marker at " + path_text(*dir));
  if (auto r = fs_tree::remove_tree(*dir); !r) return std::unexpected("remove bot folder: " + r.error());
  return {};
}

std::expected<void, std::string> show_in_folder(std::string_view bot_id, const Env& env) {
  auto dir = bot_dir(bot_id, env);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (!stat_follow(*dir, st)) return std::unexpected("bot folder missing: " + path_text(*dir));
  return reveal::show_folder(*dir);
}

}  // namespace halm::bot_bundle
