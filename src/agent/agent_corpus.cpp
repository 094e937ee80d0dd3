/*
 * Turns a folder of text files into stored document chunks for one agent, drops them again, and
 * hands the bytes of corpus files back to the page. Indexing runs from a filtered walk, through
 * reading and paragraph chunking, to one store call per chunk, under ids that begin with the
 * agent's prefix. The walk has to succeed before the old chunks are dropped. Indexing and PDF
 * listing also register their folder in a mutex-guarded list of canonical roots, which the byte
 * reader consults later, so a folder must have gone through one of them before its files can be
 * read, unless they lie below the bot folders.
 */
#include "agent/agent_corpus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "agent/bot_bundle.h"
#include "agent/fs_tree.h"
#include "common/clock.h"
#include "common/os_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/walk.h"
#include "search/docs.h"

namespace halm::agent::corpus {

namespace {

using os_io::os_error_text;

// Entries must be lower case and carry no dot, because has_extension lowers the name's ending and
// compares the whole of it.
constexpr std::array<std::string_view, 8> kTextExtensions = {"md",  "markdown", "txt", "text",
                                                             "csv", "json",     "yaml", "yml"};
constexpr std::array<std::string_view, 1> kPdfExtension = {"pdf"};
constexpr std::string_view kEmDash = " — ";

// stat follows links, so a link to a folder counts as a folder; a missing or unreadable path
// answers false.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view base_name(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The path below `root` as the walk spelt it; the empty text for the root.
std::string relative(std::string_view p, std::string_view root) {
  if (!p.starts_with(root)) return std::string(p);
  // Stripping the slashes afterwards makes "/n" and "/n/" equal as roots: "/n/a/b.md" gives
  // "a/b.md" for both.
  std::string_view rel = p.substr(root.size());
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return std::string(rel);
}

bool has_extension(std::string_view name, std::span<const std::string_view> extensions) {
  // The last dot decides, so "a.tar.MD" is tested as "md". A name whose only dot is the first
  // character has no extension, and "notes." yields an empty one that matches no entry.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = text::ascii_lower(name.substr(dot + 1));
  for (auto e : extensions)
    if (ext == e) return true;
  return false;
}

}  // namespace

// A ":" inside an id would break the prefix scheme: the chunks of "a:b" would begin with
// "agent:a:", and clearing agent "a" would drop them too.
bool valid_agent_id(std::string_view id) { return !id.empty() && id.find(':') == std::string_view::npos; }

// The closing ":" keeps ids apart that start alike: "agent:a1:" is no prefix of "agent:a10:".
std::string corpus_prefix(std::string_view agent_id) { return "agent:" + std::string(agent_id) + ":"; }

// Ranges are byte offsets into the untrimmed source, end exclusive, while the chunk text is built
// from trimmed paragraphs, so the two lengths can differ. For "A\n\n\n\nB" (6 bytes) the middle
// piece is blank and the single chunk is "A\n\nB" with range 0 to 6. Empty or all-blank text
// yields no chunk.
std::vector<Chunk> chunk_text(std::string_view text) {
  std::vector<Chunk> out;
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::string buf;
  std::size_t start = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t cut = text.find("\n\n", from);
    const std::string_view piece = text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    const std::size_t len = piece.size();
    // At the top of each turn pos equals from; the min matters just for the last piece, which has
    // no separator after it and must end at n.
    const std::size_t next = std::min(pos + len + 2, n);
    const std::string_view trimmed = text::trim(piece);
    if (!trimmed.empty()) {
      if (buf.empty()) start = pos;
      else buf += "\n\n";
      buf += trimmed;
      // The size is tested after the append, so a chunk can go past the limit: 1990 bytes held
      // plus a 500-byte paragraph closes at 2492.
      if (buf.size() >= kChunkCloseBytes) {
        out.push_back(Chunk{std::move(buf), static_cast<std::int64_t>(start),
                            static_cast<std::int64_t>(std::min(pos + len, n))});
        // A moved-from string has an unspecified value; the clear makes it truly empty, which the
        // buf.empty() test for the next start relies on.
        buf.clear();
      }
    }
    pos = next;
    if (cut == std::string_view::npos) break;
    from = cut + 2;
  }
  // The remainder that never reached the limit. By now pos is n, so the last range also covers
  // trailing blank paragraphs.
  if (!buf.empty()) out.push_back(Chunk{std::move(buf), static_cast<std::int64_t>(start), static_cast<std::int64_t>(pos)});
  return out;
}

// The whole name is compared, so "build" is passed over but "build.md" is not.
bool is_skipped_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  const std::string lower = text::ascii_lower(name);
  return lower == "dist" || lower == "venv" || lower == "build" || lower == "target" || lower == "node_modules";
}

WalkResult walk_files(const std::string& root, std::span<const std::string_view> extensions) {
  WalkResult out;
  std::string listing;  // the folder the walker lists next: a failure there is that folder's
  walk::Options opts;
  opts.follow_links = true;
  walk::walk(
      root, opts,
      [&](const walk::Entry& e) {
        // The top folder is exempt from the name rules below, so a corpus folder itself called
        // "build" or ".notes" can still be walked.
        if (e.depth == 0) {
          listing = e.path;
          return walk::Visit::Continue;
        }
        const std::string_view name = base_name(e.path);
        if (!text::validate_utf8(name) || is_skipped_name(name)) return walk::Visit::SkipDir;
        if (e.kind == walk::Kind::Dir) {
          listing = e.path;
          return walk::Visit::Continue;
        }
        if (e.kind == walk::Kind::File && has_extension(name, extensions)) out.files.push_back(e.path);
        return walk::Visit::Continue;  // other extensions, broken links, devices: passed over
      },
      [&](const walk::Error& err) {
        if (err.code == ELOOP) return;  // a link back up: its folder is being walked already
        if (err.path.native() == root) {
          // Just the first error on the top folder is kept; callers see its presence as "nothing
          // could be walked".
          if (!out.root_error) out.root_error = err.text;
        } else if (err.path.native() == listing) {
          out.skipped.push_back(relative(listing, root) + std::string(kEmDash) + "read_dir: " + err.text);
        }  // an entry that vanished or cannot be read while listing: passed over
      });
  return out;
}

// ---- the registered folders

void CorpusRoots::add(const fs::path& folder) {
  // The folder is resolved before the lock is taken, so slow file system work does not hold up
  // other threads. A folder that cannot be resolved is silently not registered. Two spellings of
  // one folder, say through a link, end as one entry.
  std::error_code ec;
  fs::path c = fs::canonical(folder, ec);
  if (ec) return;
  std::lock_guard lk(mu_);
  for (const auto& r : roots_)
    if (r == c) return;
  roots_.push_back(std::move(c));
}

// The caller must pass a resolved path, since the stored roots are resolved and nothing is
// resolved here.
bool CorpusRoots::holds(const fs::path& canonical_file) const {
  std::lock_guard lk(mu_);
  for (const auto& r : roots_)
    if (paths::below(canonical_file, r)) return true;
  return false;
}

CorpusRoots& corpus_roots() {
  static auto* roots = new CorpusRoots();  // never destroyed: detached workers may outlive main
  return *roots;
}

// ---- commands

std::expected<tools::CorpusIndexStats, std::string> index_folder(std::string_view agent_id, const std::string& folder,
                                                                 storage::StorePool& pool, CorpusRoots& roots) {
  // Both checks come before the registration, so a refused call leaves the roots unchanged; a
  // later failure leaves the folder registered.
  if (!is_dir(folder)) return std::unexpected("not a directory: " + folder);
  if (!valid_agent_id(agent_id)) return std::unexpected("invalid agent_id: " + std::string(agent_id));
  roots.add(folder);
  // The walk comes first: a folder that cannot be read leaves the old corpus in place.
  WalkResult walked = walk_files(folder, kTextExtensions);
  if (walked.root_error) return std::unexpected("read_dir: " + *walked.root_error);
  const std::string prefix = corpus_prefix(agent_id);
  // The prefix names the agent and not the folder, so indexing a second folder under the same id
  // replaces the first one's chunks.
  if (auto dropped = search::soft_delete_by_prefix(prefix, pool); !dropped)
    return std::unexpected("soft_delete_by_prefix: " + dropped.error().message());

  tools::CorpusIndexStats stats;
  stats.agent_id = std::string(agent_id);
  stats.skipped = std::move(walked.skipped);
  for (const std::string& file : walked.files) {
    const std::string rel = text::lossy_utf8(relative(file, folder));
    // From here on a problem with one file is noted as "sub/a.md — reason" and the loop goes on to
    // the next.
    auto skip = [&](const std::string& reason) { stats.skipped.push_back(rel + std::string(kEmDash) + reason); };
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      skip("stat: " + os_error_text(errno));
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Checked from the stat result so that an oversized file is never loaded; exactly 1,000,000
    // bytes still passes.
    if (size > kMaxIndexedFileBytes) {
      skip("file too large (" + std::to_string(size) + " bytes > " + std::to_string(kMaxIndexedFileBytes) + ")");
      continue;
    }
    auto content = os_io::read_file_text(file);
    if (!content) {
      skip("read: " + content.error());
      continue;
    }
    // A blank file is neither counted as indexed nor reported as skipped.
    if (text::trim(*content).empty()) continue;
    const std::string doc_id = prefix + rel;
    const std::vector<Chunk> chunks = chunk_text(*content);
    std::uint64_t added = 0;
    bool failed = false;
    for (const Chunk& c : chunks) {
      // The running count doubles as the chunk's ordinal, so the chunks of a file are numbered 0,
      // 1, 2 and so on.
      search::NewDocChunk nc{doc_id, static_cast<std::int64_t>(added), c.text, c.range_start, c.range_end};
      if (auto r = search::add_chunk(nc, clock::now_ms(), pool); !r) {
        skip("add_chunk: " + r.error().message());
        failed = true;
        break;
      }
      ++added;
    }
    if (failed) continue;
    // Reached once all chunks of the file are stored, so both totals leave out a file that failed
    // midway.
    ++stats.files_indexed;
    stats.chunks_written += added;
  }
  return stats;
}

// Touches the store alone: the folder stays registered, so its files can still be read through
// read_file_bytes.
std::expected<std::uint64_t, std::string> clear_corpus(std::string_view agent_id, storage::StorePool& pool) {
  if (!valid_agent_id(agent_id)) return std::unexpected("invalid agent_id: " + std::string(agent_id));
  auto n = search::soft_delete_by_prefix(corpus_prefix(agent_id), pool);
  if (!n) return std::unexpected(n.error().message());
  return *n;
}

std::expected<std::vector<std::string>, std::string> list_corpus_pdfs(const std::string& folder, CorpusRoots& roots) {
  if (!is_dir(folder)) return std::unexpected("not a directory: " + folder);
  // This registration is what lets read_file_bytes hand out the listed files later. The answer
  // holds paths relative to the folder.
  roots.add(folder);
  WalkResult walked = walk_files(folder, kPdfExtension);
  std::vector<std::string> out;
  out.reserve(walked.files.size());
  for (const auto& f : walked.files) out.push_back(text::lossy_utf8(relative(f, folder)));
  return out;
}

std::expected<std::string, std::string> read_file_bytes(const std::string& path, const CorpusRoots& roots,
                                                        const platform_dirs::EnvReader& env) {
  const std::string not_a_file = "not a file: " + path;
  struct stat st {};
  // Tested before the open so that a pipe or device is normally not opened at all.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(not_a_file);
  // Everything below is decided on the file actually opened, so a path
  // swapped for a link after the checks cannot hand out another file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected("read: " + os_error_text(errno));
  held_dir::Fd hold(fd);
  struct stat opened {};
  // fstat describes the open descriptor, whatever the path points to by now.
  if (::fstat(fd, &opened) != 0) return std::unexpected("stat: " + os_error_text(errno));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(not_a_file);

  const std::string outside = "path outside the agent corpus folders: " + path;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  struct stat at {};
  // The path is resolved a second time after the open, so device and inode must match the open
  // file; otherwise the folder checks would judge a different file from the one being read.
  if (ec || ::stat(canonical.c_str(), &at) != 0 || at.st_dev != opened.st_dev || at.st_ino != opened.st_ino)
    return std::unexpected(outside);
  // Judged on the resolved path, so a link's own name does not count.
  if (!bot_bundle::is_corpus_file(canonical.native())) return std::unexpected("not a corpus file: " + path);
  bool allowed = roots.holds(canonical);
  if (!allowed) {
    if (auto data_root = platform_dirs::app_data_root(env)) {
      // The bot folder is resolved too, since it is compared with a resolved path; if it does not
      // exist, ec is set and the file stays refused.
      const fs::path bots = fs::canonical(*data_root / "bots", ec);
      allowed = !ec && paths::below(canonical, bots);
    }
  }
  if (!allowed) return std::unexpected(outside);

  const auto size = static_cast<std::uint64_t>(opened.st_size);
  if (size > kMaxReadFileBytes)
    return std::unexpected("file too large (" + std::to_string(size) + " > " + std::to_string(kMaxReadFileBytes) + ")");
  auto bytes = os_io::read_fd(fd, kMaxReadFileBytes);
  if (!bytes) return std::unexpected("read: " + os_error_text(bytes.error()));
  // A file that grows past the limit while it is read is refused as well.
  if (bytes->size() > kMaxReadFileBytes)
    return std::unexpected("file too large (" + std::to_string(bytes->size()) + " > " +
                           std::to_string(kMaxReadFileBytes) + ")");
  return std::move(*bytes);
}

}  // namespace halm::agent::corpus
