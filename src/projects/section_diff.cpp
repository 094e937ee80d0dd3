// Comparing source.md between two commits, one row per anchored section.
#include <fmt/format.h>

#include "common/text.h"
#include "common/try.h"
#include "projects/git_internal.h"
#include "projects/git_ops.h"
#include "projects/io.h"

namespace halm::projects::git_ops {

using namespace detail;

namespace {

// Decodes one character at i (a broken byte counts as one character).
char32_t next_char(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes, and 0xC3 0xA9 becomes (3 << 6) |
  // 0x29 = 0xE9. A stray continuation byte falls through to length 1.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A character cut off by the end of the text is taken one byte at a time, so the loop below does
  // not read past s.
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t j = i;
    if (!text::is_white_space(next_char(s, j))) break;
    i = j;
  }
  return i;
}

bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Scans forwards and remembers where the last non-space character ended. Text that is all space
// leaves keep at 0 and gives an empty string.
std::string trim_end(std::string_view s) {
  std::size_t keep = 0, i = 0;
  while (i < s.size()) {
    char32_t cp = next_char(s, i);
    if (!text::is_white_space(cp)) keep = i;
  }
  return std::string(s.substr(0, keep));
}

// Counts the steps from space to non-space, so "one  two" is 2 and blank text is 0.
std::uint32_t count_words(std::string_view s) {
  std::uint32_t n = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < s.size()) {
    bool ws = text::is_white_space(next_char(s, i));
    if (!ws && !in_word) ++n;
    in_word = !ws;
  }
  return n;
}

// Returns source.md as it was in the given commit. A commit without the file gives empty text, so
// diff_sections shows the other side's sections as added or removed instead of failing.
std::expected<std::string, std::string> read_source_at(git_repository* repo, std::string_view id) {
  auto tree = HALM_TRY(commit_tree(repo, id, "find commit", "commit tree"));
  git_tree_entry* e = nullptr;
  if (git_tree_entry_bypath(&e, tree.get(), "source.md") < 0) {
    git_error_clear();
    return std::string();
  }
  TreeEntry entry(e);
  git_blob* b = nullptr;
  int rc = git_blob_lookup(&b, repo, git_tree_entry_id(entry.get()));
  if (rc < 0) return std::unexpected(fail("source.md blob", rc));
  Blob blob(b);
  return blob_text(blob.get());
}

// An id without a value equals only another one without a value, so the text before the first
// anchor finds its counterpart. The pointer leads into v and holds only while v is unchanged.
const SourceSection* find_section(const std::vector<SourceSection>& v, const std::optional<std::string>& id) {
  for (const auto& s : v)
    if (s.id == id) return &s;
  return nullptr;
}

const char* change_name(SectionChange c) {
  switch (c) {
    case SectionChange::Added: return "added";
    case SectionChange::Removed: return "removed";
    case SectionChange::Changed: return "changed";
    case SectionChange::Unchanged: return "unchanged";
  }
  return "unchanged";
}

// Builds one row, with the word counts taken from the patch lines. Whole lines are counted, so
// changing one word in a line of ten adds 10 to both counts; context lines add to neither.
std::expected<SectionDiff, std::string> diff_pair(const std::optional<std::string>& id, std::string_view a,
                                                  std::string_view b, SectionChange change) {
  SectionDiff row;
  row.section_id = id;
  row.change = change;
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.context_lines = 2;
  git_patch* p = nullptr;
  int rc = git_patch_from_buffers(&p, a.data(), a.size(), nullptr, b.data(), b.size(), nullptr, &opts);
  if (rc < 0) return std::unexpected(fail("diff buffers", rc));
  Patch patch(p);
  std::size_t hunks = git_patch_num_hunks(patch.get());
  for (std::size_t h = 0; h < hunks; ++h) {
    const git_diff_hunk* hunk = nullptr;
    std::size_t lines = 0;
    rc = git_patch_get_hunk(&hunk, &lines, patch.get(), h);
    if (rc < 0) return std::unexpected(fail("hunk", rc));
    for (std::size_t l = 0; l < lines; ++l) {
      const git_diff_line* line = nullptr;
      rc = git_patch_get_line_in_hunk(&line, patch.get(), h, l);
      if (rc < 0) return std::unexpected(fail("line_in_hunk", rc));
      std::string content = lossy(std::string_view(line->content, line->content_len));
      if (line->origin == GIT_DIFF_LINE_ADDITION) row.words_added += count_words(content);
      else if (line->origin == GIT_DIFF_LINE_DELETION) row.words_removed += count_words(content);
    }
  }
  git_buf buf = GIT_BUF_INIT;
  rc = git_patch_to_buf(&buf, patch.get());
  if (rc < 0) return std::unexpected(fail("patch to_buf", rc));
  std::string whole(buf.ptr ? buf.ptr : "", buf.size);
  git_buf_dispose(&buf);
  if (!text::validate_utf8(whole)) whole.clear();
  // Drops the file header that precedes the first "@@" line and keeps everything from there on.
  bool started = false;
  for (auto line : split_lines(whole)) {
    if (!started && !line.starts_with("@@")) continue;
    if (started) row.diff_text += '\n';
    started = true;
    row.diff_text += line;
  }
  return row;
}

}  // namespace

// Returns the id of the first complete anchor in the line: "<!-- halm:section=intro -->" gives
// "intro". An opening not followed by the key, a non-empty id and "-->" is passed over, and the
// search goes on one character later.
std::optional<std::string> match_section_anchor(std::string_view line) {
  std::size_t from = 0;
  for (;;) {
    std::size_t open = line.find("<!--", from);
    if (open == std::string_view::npos) return std::nullopt;
    from = open + 1;
    std::size_t i = skip_space(line, open + 4);
    constexpr std::string_view kKey = "halm:section=";
    if (line.substr(i, kKey.size()) != kKey) continue;
    i += kKey.size();
    std::size_t run = 0;
    while (i + run < line.size() && id_char(line[i + run])) ++run;
    // The id may end in "-", so give characters back until "-->" follows.
    for (std::size_t len = run; len >= 1; --len) {
      // In "<!--halm:section=a-->" the run takes "a--". At lengths 3 and 2 only ">" and "->" are
      // left; at 1 the "-->" fits, and the id is "a".
      std::size_t k = skip_space(line, i + len);
      if (line.substr(k, 3) == "-->") return std::string(line.substr(i, len));
    }
  }
}

// Groups the lines under the anchor last seen. Lines before the first anchor go under no id, and
// an anchor line belongs to the section it opens. An id that comes back later adds to its first
// entry, so each id occurs once in the result.
std::vector<SourceSection> split_sections(std::string_view text) {
  std::vector<SourceSection> out;
  std::optional<std::string> current;
  for (auto line : split_lines(text)) {
    if (auto id = match_section_anchor(line)) current = std::move(id);
    SourceSection* target = nullptr;
    for (auto& s : out)
      if (s.id == current) target = &s;
    if (!target) {
      out.push_back(SourceSection{current, {}});
      target = &out.back();
    }
    target->text += line;
    target->text += '\n';
  }
  std::erase_if(out, [](const SourceSection& s) { return !s.id && trim_end(s.text).empty(); });
  // Trailing space is cut down to one newline, so blank lines added at the end of a section do not
  // count as a change.
  for (auto& s : out) {
    std::string t = trim_end(s.text);
    s.text = t.empty() ? std::string() : t + "\n";
  }
  return out;
}

std::expected<std::vector<SectionDiff>, std::string> diff_sections(const fs::path& folder, std::string_view from,
                                                                   std::string_view to) {
  auto repo = HALM_TRY(open(folder));
  auto old_text = HALM_TRY(read_source_at(repo.get(), from));
  auto new_text = HALM_TRY(read_source_at(repo.get(), to));
  auto a = split_sections(old_text);
  auto b = split_sections(new_text);
  // Rows follow the new text, with sections found only in the old one at the end: old a, b, c and
  // new c, a, d give c, a, d, b. A section that moved but kept its text is unchanged.
  std::vector<std::optional<std::string>> ids;
  for (const auto& s : b) ids.push_back(s.id);
  for (const auto& s : a)
    if (!find_section(b, s.id)) ids.push_back(s.id);
  std::vector<SectionDiff> rows;
  for (const auto& id : ids) {
    const SourceSection* sa = find_section(a, id);
    const SourceSection* sb = find_section(b, id);
    if (sa && sb && sa->text == sb->text) {
      rows.push_back(SectionDiff{id, SectionChange::Unchanged, 0, 0, {}});
      continue;
    }
    // Each id came from a or b, so at least one of the two pointers is set.
    SectionChange change = !sa ? SectionChange::Added : !sb ? SectionChange::Removed : SectionChange::Changed;
    auto row = diff_pair(id, sa ? std::string_view(sa->text) : std::string_view(),
                         sb ? std::string_view(sb->text) : std::string_view(), change);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::string diffs_to_json(const std::vector<SectionDiff>& rows) {
  return wire::json_array_of(rows, [](wire::ObjectWriter& o, const SectionDiff& r) {
    o.field("sectionId", r.section_id);
    o.field("change", change_name(r.change));
    o.field("wordsAdded", r.words_added);
    o.field("wordsRemoved", r.words_removed);
    o.field("diffText", r.diff_text);
  });
}

}  // namespace halm::projects::git_ops
