// Packing a bot folder into a bundle: the files of the folder (bot.json
// normalised from memory) and, for a linked corpus, a staged copy of the
// outside folder under "corpus/", as GNU tar inside one gzip member, in base64.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "agent/bot_bundle.h"
#include "agent/fs_tree.h"
#include "agent/tar_gz.h"
#include "common/base64.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"
#include "common/walk.h"
#include "common/wire.h"

namespace halm::agent::bot_bundle {

namespace {

using os_io::os_error_text;

constexpr std::string_view kTrimCorpus = "bundle exceeds 100000000 bytes; trim the corpus or use snapshot mode";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string first_component(std::string_view rel) { return std::string(rel.substr(0, rel.find('/'))); }

// The stage of one pack: its own folder inside the bot folder, removed
// whatever way the pack ends.
struct Stage {
  const held_dir::Fd* bot_fd = nullptr;
  std::string name;
  ~Stage() {
    if (bot_fd && !name.empty()) (void)fs_tree::remove_tree_at(bot_fd->get(), name);
  }
};

struct Packer {
  TarWriter& tar;
  std::uint64_t total = 0;
  std::uint64_t files = 0;
  std::uint64_t corpus = 0;

  // One regular file of the walk. `exceeds` is the text of an overfull total,
  // `append_prefix` what precedes the quoted entry name when appending fails.
  std::expected<void, std::string> add_file(const std::string& path, const std::string& entry_name,
                                            std::string_view exceeds, std::string_view append_prefix) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected("metadata " + text::debug_quote(path) + ": " + os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxFileBytes) return {};  // left out without a word
    total = saturating_add(total, size);
    if (total > kMaxBundleBytes) return std::unexpected(std::string(exceeds));
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected("open " + text::debug_quote(path) + ": " + os_error_text(errno));
    held_dir::Fd hold(fd);
    // Read-only files (no write bit at all) travel as 0444, all others as 0644.
    const TarMeta meta{size, st.st_mtim.tv_sec, (st.st_mode & 0222) == 0 ? 0444u : 0644u, false};
    if (auto r = tar.append_fd(entry_name, fd, meta); !r)
      return std::unexpected(std::string(append_prefix) + text::debug_quote(entry_name) + ": " + r.error());
    ++files;
    if (is_under_corpus(entry_name)) ++corpus;
    return {};
  }
};

}  // namespace

std::expected<BotPackResult, std::string> pack_bot(std::string_view bot_id, const CorpusSpec& corpus, const Env& env) {
  const fs::path dir = HALM_TRY(bot_dir(bot_id, env));
  auto bot_fd = fs_tree::open_dir(dir);
  if (!bot_fd) return std::unexpected("bot folder missing: " + path_text(dir));

  auto raw = os_io::read_file_bytes(dir / "bot.json");
  if (!raw) return std::unexpected("read bot.json: " + raw.error());
  auto manifest = wire::parse(*raw);
  if (!manifest) return std::unexpected("parse bot.json: " + manifest.error().message);

  std::optional<std::string> source;
  if (corpus.source) source = std::string(text::trim(*corpus.source));
  const bool owned = corpus.mode == "owned";
  const bool linked = corpus.mode == "linked";

  Stage stage;
  if (linked) {
    // Each pack stages into a folder of its own, so two packs of one bot never
    // share (or remove) each other's stage.
    auto name = fs_tree::make_temp_dir_at(bot_fd->get(), std::string(kStagePrefix) + "-");
    if (!name) return std::unexpected("mkdir stage: " + os_error_text(name.error()));
    stage.bot_fd = &*bot_fd;
    stage.name = *name;
    if (source && !source->empty()) {
      (void)HALM_TRY(copy_corpus_tree(*source, dir / stage.name));
    }
  }

  GzipWriter gz;
  TarWriter tar(gz);
  if (!manifest->is_object()) return std::unexpected("bot.json root is not an object");
  wire::Value normalized = wire::sorted_keys(*manifest);
  normalize_corpus(normalized);
  const std::string bot_json = pretty_sorted(normalized);

  Packer packer{tar};
  std::optional<std::string> failure;
  const std::string root = dir.native();
  walk::walk(
      dir, {},
      [&](const walk::Entry& e) {
        if (failure) return walk::Visit::Stop;
        if (e.depth == 0) return walk::Visit::Continue;
        std::string_view rel = std::string_view(e.path).substr(root.size());
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
        const std::string first = first_component(rel);
        // Stages of this and of other packs running now: never entered.
        if (first.starts_with(kStagePrefix)) return walk::Visit::SkipDir;
        if (!is_packable_path(rel)) return walk::Visit::Continue;
        if (!owned && first == "corpus") return walk::Visit::Continue;
        if (e.kind != walk::Kind::File) return walk::Visit::Continue;
        if (rel == "bot.json") {
          if (auto r = tar.append_data("bot.json", bot_json, TarMeta::bare_file(bot_json.size())); !r) {
            failure = "tar append normalized bot.json: " + r.error();
            return walk::Visit::Stop;
          }
          // Checked here too, so the limit holds whatever place the walk gives bot.json.
          packer.total = saturating_add(packer.total, bot_json.size());
          ++packer.files;
          if (packer.total > kMaxBundleBytes) {
            failure = std::string(kTrimCorpus);
            return walk::Visit::Stop;
          }
          return walk::Visit::Continue;
        }
        if (auto r = packer.add_file(e.path, std::string(rel), kTrimCorpus, "tar append ");
            !r) {
          failure = r.error();
          return walk::Visit::Stop;
        }
        return walk::Visit::Continue;
      },
      [&](const walk::Error& err) {
        if (!failure) failure = "walk " + path_text(dir) + ": " + path_text(err.path) + ": " + err.text;
      });
  if (failure) return std::unexpected(*failure);

  if (linked) {
    const fs::path stage_dir = dir / stage.name;
    const std::string stage_root = stage_dir.native();
    walk::walk(
        stage_dir, {},
        [&](const walk::Entry& e) {
          if (failure) return walk::Visit::Stop;
          if (e.depth == 0 || e.kind != walk::Kind::File) return walk::Visit::Continue;
          std::string_view rel = std::string_view(e.path).substr(stage_root.size());
          while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
          if (auto r = packer.add_file(e.path, "corpus/" + std::string(rel),
                                       "bundle exceeds 100000000 bytes after materializing linked corpus",
                                       "tar append stage ");
              !r) {
            failure = r.error();
            return walk::Visit::Stop;
          }
          return walk::Visit::Continue;
        },
        [&](const walk::Error& err) {
          if (!failure) failure = "walk stage: " + path_text(err.path) + ": " + err.text;
        });
    if (failure) return std::unexpected(*failure);
  }

  if (auto r = tar.finish(); !r) return std::unexpected("tar finish: " + r.error());
  auto bytes = gz.finish();
  if (!bytes) return std::unexpected("tar finish: " + bytes.error());
  BotPackResult out;
  out.bundle_bytes = bytes->size();
  out.bundle_b64 = base64::encode(*bytes);
  out.files_packed = packer.files;
  out.corpus_files = packer.corpus;
  return out;
}

}  // namespace halm::agent::bot_bundle
