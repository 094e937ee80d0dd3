// Agent corpora: a folder of text files turned into document chunks of the
// docs store whose ids begin with "agent:<agent id>:", so a prefix search
// finds them and a prefix soft delete drops them.
//
//   auto stats = agent::corpus::index_folder("a1", "/home/u/notes");
//   auto n = agent::corpus::clear_corpus("a1");
//
// The page also reads PDF files of such folders with read_file_bytes, which
// hands out only corpus files below a folder indexed or listed in this
// process, or below the bot folders.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "app/platform_dirs.h"
#include "storage/registry.h"

namespace halm::agent::corpus {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxIndexedFileBytes = 1'000'000;
inline constexpr std::uint64_t kMaxReadFileBytes = 50'000'000;
inline constexpr std::size_t kChunkCloseBytes = 2000;

// Not empty, no ":".
bool valid_agent_id(std::string_view id);
// "agent:" + id + ":".
std::string corpus_prefix(std::string_view agent_id);

struct Chunk {
  std::string text;
  std::int64_t range_start = 0;
  std::int64_t range_end = 0;
};
// Paragraphs (split at every "\n\n") trimmed of white space and joined with
// "\n\n" until a chunk holds 2000 bytes; a paragraph is never split.
std::vector<Chunk> chunk_text(std::string_view text);

// Names a walk passes over: a leading ".", or dist, venv, build, target,
// node_modules (ASCII case ignored).
bool is_skipped_name(std::string_view name);

struct WalkResult {
  std::vector<std::string> files;    // full paths, in walk order
  std::vector<std::string> skipped;  // "<relative folder> — read_dir: <error>"
  std::optional<std::string> root_error;  // the top folder could not be listed
};
// The files below `root` whose lowered extension is in `extensions`. Links are
// followed; a link back to a folder on the way down is not entered again.
WalkResult walk_files(const std::string& root, std::span<const std::string_view> extensions);

// The folders given to index_folder and list_corpus_pdfs in this process, by
// their canonical paths: the only places (with the bot folders) from which
// read_file_bytes hands out files.
class CorpusRoots {
 public:
  void add(const fs::path& folder);
  bool holds(const fs::path& canonical_file) const;

 private:
  mutable std::mutex mu_;
  std::vector<fs::path> roots_;
};
CorpusRoots& corpus_roots();

std::expected<tools::CorpusIndexStats, std::string> index_folder(
    std::string_view agent_id, const std::string& folder, storage::StorePool& pool = storage::pool(),
    CorpusRoots& roots = corpus_roots());
std::expected<std::uint64_t, std::string> clear_corpus(std::string_view agent_id,
                                                       storage::StorePool& pool = storage::pool());
std::expected<std::vector<std::string>, std::string> list_corpus_pdfs(const std::string& folder,
                                                                      CorpusRoots& roots = corpus_roots());
// The whole file, when it is a corpus file below a registered folder or the bot folders.
std::expected<std::string, std::string> read_file_bytes(const std::string& path, const CorpusRoots& roots = corpus_roots(),
                                                        const platform_dirs::EnvReader& env = platform_dirs::process_env());

}  // namespace halm::agent::corpus
