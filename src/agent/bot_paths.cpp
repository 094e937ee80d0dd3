// Bot paths and manifests: the name filters that packing, unpacking and the
// corpus copy share, and the program's JSON layout for bot files.
#include <array>
#include <vector>

#include "agent/bot_bundle.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "common/wire.h"

namespace halm::agent::bot_bundle {

namespace {

// Entries must be lower case, because is_skip_name lowers only the name it is asked about: "Dist"
// matches "dist", but an entry spelled "Dist" would match nothing.
constexpr std::array<std::string_view, 12> kSkipNames = {".git",  ".env",   "dist",   "venv",  ".halm",     "build",
                                                         ".next", ".venv",  "target", ".cache", ".ds_store", "node_modules"};
constexpr std::array<std::string_view, 9> kCorpusExtensions = {"md",  "markdown", "txt", "text", "csv",
                                                               "json", "yaml",     "yml", "pdf"};
// Longer entry names are passed over by an unpack: no file system takes them
// whole, and a deep one would only build folders.
constexpr std::size_t kMaxEntryName = 4096;

// Splits at '/' and drops empty pieces, so "a//b/" gives "a" and "b". The pieces are views into
// the caller's text and must not outlive it.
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

}  // namespace

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

// ---- path filters

bool is_packable_path(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return false;
  for (auto c : components(rel)) {
    // Reading the first character is valid because components() never returns an empty piece.
    if (c.front() == '.' || is_skip_name(c)) return false;  // ".", ".." and every hidden name
  }
  return true;
}

// Judges the last component only, by the text after its last dot and without regard to ASCII case:
// "notes/a.MD" passes as "md", "a.md.gz" fails as "gz". A name whose only dot comes first, such as
// ".md", has no extension here.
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

// The first component must be exactly "corpus", in that case; the bare folder name counts too.
bool is_under_corpus(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return false;
  auto parts = components(rel);
  return !parts.empty() && parts.front() == "corpus";
}

bool is_admitted_entry(std::string_view entry_path) {
  if (entry_path.empty() || entry_path.size() > kMaxEntryName || entry_path.front() == '/') return false;
  // An embedded NUL would cut the name short wherever it is later passed as a C string.
  if (entry_path.find('\0') != std::string_view::npos) return false;
  auto parts = components(entry_path);
  if (parts.empty()) return false;
  // The tests below run on a name rebuilt with single slashes, so "corpus//a.md" is judged as
  // "corpus/a.md".
  std::string name;
  for (auto c : parts) {
    if (c == "." || c == "..") return false;
    if (!name.empty()) name += '/';
    name += c;
  }
  if (!is_packable_path(name)) return false;
  auto ends = [&](std::string_view s) { return name.ends_with(s); };
  if (name == "bot.json" || name == "instructions.md") return true;
  // These suffixes are case-sensitive, unlike corpus extensions: "prompts/A.MD" is refused while
  // "corpus/A.MD" is admitted. A bare "prompts/" loses its slash in the rebuilt name and is not
  // admitted.
  if (name.starts_with("prompts/")) return ends(".md") || ends(".json");
  if (name.starts_with("examples/")) return ends(".md") || ends(".jsonl");
  if (name.starts_with("corpus/")) return is_corpus_file(name);
  return false;
}

// ---- manifests

std::string pretty_sorted(const wire::Value& v) { return wire::write_pretty(wire::sorted_keys(v)); }

// Edits the manifest in place: a corpus of {"mode": "x", "source": "y", "k": 1} becomes {"k": 1,
// "mode": "owned"}. Erasing before appending leaves a single "mode" even if the input repeated it.
// A missing or non-object corpus is left as it is.
void normalize_corpus(wire::Value& root) {
  if (!root.is_object()) return;
  for (auto& [key, value] : root.obj()) {
    if (key != "corpus" || !value.is_object()) continue;
    auto& members = value.obj();
    std::erase_if(members, [](const wire::Member& m) { return m.first == "source" || m.first == "mode"; });
    members.emplace_back("mode", "owned");
  }
}

}  // namespace halm::agent::bot_bundle
