// Bots as folders: "bots" under the data root holds one folder per bot id with
// "bot.json", "instructions.md", "prompts/" and "corpus/". Bots are scaffolded,
// given a corpus, packed into gzip-compressed tar bundles (base64 for the
// page) and unpacked again as new bots. Nothing is kept in memory: every call
// works on the folders afresh.
//
//   auto dir = agent::bot_bundle::bot_dir("support-bot");          // checks the id, makes "bots"
//   auto packed = agent::bot_bundle::pack_bot("support-bot", {"owned", std::nullopt});
//   auto copy = agent::bot_bundle::unpack_bot("support-bot-2", packed->bundle_b64);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "app/platform_dirs.h"
#include "common/value.h"

namespace halm::agent::bot_bundle {

namespace fs = std::filesystem;
using Env = platform_dirs::EnvReader;

inline constexpr std::size_t kMaxBotIdBytes = 80;
inline constexpr std::uint64_t kMaxFileBytes = 50'000'000;
inline constexpr std::uint64_t kMaxBundleBytes = 100'000'000;
// The tar stream inflated out of one bundle, skipped entries included.
inline constexpr std::uint64_t kMaxInflatedBytes = 200'000'000;
// Temporary folders inside "bots" and inside a bot folder. They begin with "."
// so no bot id can name them and no pack takes them.
inline constexpr std::string_view kUnpackPrefix = ".halm-unpack-";
inline constexpr std::string_view kStagePrefix = ".halm-stage-corpus";
inline constexpr std::string_view kCorpusSwapPrefix = ".halm-corpus-";

// ---- ids and folders

// "bot_id is empty", "bot_id has illegal chars: <id>", "bot_id too long".
std::expected<void, std::string> check_bot_id(std::string_view id);
// The data root's "bots", created with its parents when missing.
std::expected<fs::path, std::string> bots_root(const Env& env = platform_dirs::process_env());
// The bot's folder inside "bots" (not created, not looked at).
std::expected<fs::path, std::string> bot_dir(std::string_view id, const Env& env = platform_dirs::process_env());
// A path as the page is shown it: invalid UTF-8 replaced.
std::string path_text(const fs::path& p);

// ---- path filters

// Every component a plain name, none beginning with "." and none (ASCII case
// ignored) on the skip list; the empty path passes.
bool is_packable_path(std::string_view rel);
// The file name's extension (after its last ".", not a leading one), ASCII
// case ignored: md, markdown, txt, text, csv, json, yaml, yml or pdf.
bool is_corpus_file(std::string_view path);
// The first component is exactly "corpus".
bool is_under_corpus(std::string_view rel);
// What an unpack writes: a relative name of plain components that passes
// is_packable_path and names bot.json, instructions.md, a prompt (.md, .json
// under prompts/), an example (.md, .jsonl under examples/) or a corpus
// document (is_corpus_file under corpus/).
bool is_admitted_entry(std::string_view entry_path);

// ---- manifests

// The program's JSON layout for bot files: members of every object in
// ascending byte order, two-space indent, no newline at the end.
std::string pretty_sorted(const wire::Value& v);
// bot.json of a scaffold spec.
std::string scaffold_manifest(const ScaffoldSpec& spec);
// A "corpus" object of the root becomes {"mode": "owned", ...} without
// "source"; anything else is left as it is.
void normalize_corpus(wire::Value& root);

// ---- the corpus copy

// Copies the regular files below `src` that pass is_packable_path and
// is_corpus_file into `dst`, under their paths relative to `src`. Links below
// `src` are neither followed nor copied. Answers the number copied.
std::expected<std::uint64_t, std::string> copy_corpus_tree(const fs::path& src, const fs::path& dst);

// ---- commands

std::expected<ScaffoldResult, std::string> scaffold(const ScaffoldSpec& spec,
                                                    const Env& env = platform_dirs::process_env());
std::expected<SetCorpusResult, std::string> set_corpus(std::string_view bot_id, const CorpusSpec& corpus,
                                                       const Env& env = platform_dirs::process_env());
std::expected<std::string, std::string> corpus_path(std::string_view bot_id, std::string_view corpus_mode,
                                                    const std::optional<std::string>& corpus_source,
                                                    const Env& env = platform_dirs::process_env());
std::expected<std::string, std::string> folder_path(std::string_view bot_id,
                                                    const Env& env = platform_dirs::process_env());
std::expected<bool, std::string> folder_exists(std::string_view bot_id, const Env& env = platform_dirs::process_env());
std::expected<void, std::string> delete_folder(std::string_view bot_id, const Env& env = platform_dirs::process_env());
std::expected<void, std::string> show_in_folder(std::string_view bot_id,
                                                const Env& env = platform_dirs::process_env());

std::expected<BotPackResult, std::string> pack_bot(std::string_view bot_id, const CorpusSpec& corpus,
                                                   const Env& env = platform_dirs::process_env());
std::expected<BotUnpackResult, std::string> unpack_bot(std::string_view bot_id, std::string_view bundle_b64,
                                                       const Env& env = platform_dirs::process_env());

// The extraction of an unpack: the admitted entries of the gzip bundle `gz`
// written below the folder `dir_fd` (shown in messages as `shown_dir`), then
// its bot.json normalised. Answers the number of files written.
std::expected<std::uint64_t, std::string> extract_bundle(int dir_fd, const fs::path& shown_dir, std::string_view gz);

}  // namespace halm::agent::bot_bundle
