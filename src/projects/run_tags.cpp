// Run tags ("halm-run-N") and named checkpoints ("halm-checkpoint-manual-…").
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "common/try.h"
#include "projects/git_internal.h"
#include "projects/git_ops.h"

namespace halm::projects::git_ops {

using namespace detail;

namespace {

constexpr std::string_view kRunPrefix = "halm-run-";
constexpr std::string_view kCheckpointPrefix = "halm-checkpoint-manual-";

// Returns copies of the matching tag names, without "refs/tags/", so they outlive libgit2's array.
// A name that is not valid UTF-8 is left out, and no match gives an empty list.
std::expected<std::vector<std::string>, std::string> tag_names(git_repository* repo, const char* pattern) {
  git_strarray names{nullptr, 0};
  int rc = git_tag_list_match(&names, pattern, repo);
  if (rc < 0) return std::unexpected(fail("tag_names", rc));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.count; ++i) {
    std::string_view n(names.strings[i]);
    if (text::validate_utf8(n)) out.emplace_back(n);
  }
  git_strarray_dispose(&names);
  return out;
}

// Follows a tag to its commit, directly or through a tag object. A missing reference or a tag on
// something else, such as a blob, gives no value; tag_run_end then takes the tag as not on HEAD
// but still counts its number.
std::optional<Commit> peel_tag_to_commit(git_repository* repo, const std::string& name) {
  git_reference* r = nullptr;
  if (git_reference_lookup(&r, repo, ("refs/tags/" + name).c_str()) < 0) return std::nullopt;
  Ref ref(r);
  git_object* obj = nullptr;
  if (git_reference_peel(&obj, ref.get(), GIT_OBJECT_COMMIT) < 0) return std::nullopt;
  return Commit(reinterpret_cast<git_commit*>(obj));
}

// One listed tag; none when its reference leads to neither a tag nor a commit.
std::optional<GitTagInfo> resolve_tag(git_repository* repo, const std::string& name, bool* annotated_out,
                                      std::string* tag_message) {
  git_reference* r = nullptr;
  if (git_reference_lookup(&r, repo, ("refs/tags/" + name).c_str()) < 0) return std::nullopt;
  Ref ref(r);
  GitTagInfo info;
  info.name = name;
  git_object* obj = nullptr;
  // Peeling to a tag object works only for an annotated tag. A lightweight one fails here and
  // takes the else branch, where the details come from the commit itself.
  if (git_reference_peel(&obj, ref.get(), GIT_OBJECT_TAG) == 0) {
    Object tag_obj(obj);
    auto* tag = reinterpret_cast<git_tag*>(obj);
    // This is the id of the object the tag points at, not of the tag object, so both kinds of tag
    // report what they mark.
    info.oid = oid_text(*git_tag_target_id(tag));
    info.message = utf8_or_empty(git_tag_message(tag));
    // A tag object may lack a tagger. The time then comes from the commit, and ts_seconds keeps
    // its initial value when the target is not a commit.
    if (const git_signature* tagger = git_tag_tagger(tag)) {
      info.ts_seconds = tagger->when.time;
    } else {
      git_commit* c = nullptr;
      if (git_commit_lookup(&c, repo, git_tag_target_id(tag)) == 0) {
        Commit commit(c);
        info.ts_seconds = git_commit_time(commit.get());
      }
    }
    *annotated_out = true;
    *tag_message = info.message;
  } else {
    git_error_clear();
    if (git_reference_peel(&obj, ref.get(), GIT_OBJECT_COMMIT) < 0) return std::nullopt;
    Commit commit(reinterpret_cast<git_commit*>(obj));
    info.oid = oid_text(*git_commit_id(commit.get()));
    info.message = utf8_or_empty(git_commit_message(commit.get()));
    info.ts_seconds = git_commit_time(commit.get());
    *annotated_out = false;
  }
  info.short_oid = info.oid.substr(0, 7);
  return info;
}

}  // namespace

// Reads N out of "halm-run-N" and gives no value when anything but digits follows. One leading "+"
// is accepted and leading zeros add nothing, so "halm-run-+7" and "halm-run-007" are both 7.
std::optional<std::uint32_t> parse_run_tag_number(std::string_view name) {
  if (!name.starts_with(kRunPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kRunPrefix.size());
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    // Checked after each digit, so v * 10 + 9 stays far inside 64 bits. "4294967296" is refused at
    // its last digit.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Marks the commit at HEAD as the end of a run. If a run tag already leads to that commit, it is
// returned with created false and nothing is written. Otherwise the new tag gets the highest
// number found plus one: with runs 1, 2 and 5 on other commits the next is 6, and the gap stays.
// Without a commit at HEAD this is an error.
std::expected<RunTagInfo, std::string> tag_run_end(const fs::path& folder) {
  auto repo = HALM_TRY(open(folder));
  git_reference* h = nullptr;
  int rc = git_repository_head(&h, repo.get());
  if (rc < 0) return std::unexpected(fail("no commits to mark as a run", rc));
  Ref head_ref(h);
  git_object* obj = nullptr;
  rc = git_reference_peel(&obj, head_ref.get(), GIT_OBJECT_COMMIT);
  if (rc < 0) return std::unexpected(fail("no commits to mark as a run", rc));
  Commit head(reinterpret_cast<git_commit*>(obj));
  const git_oid* head_id = git_commit_id(head.get());
  auto names = HALM_TRY(tag_names(repo.get(), "halm-run-*"));
  std::uint32_t max = 0;
  for (const auto& name : names) {
    auto number = parse_run_tag_number(name);
    if (!number) continue;
    auto tagged = peel_tag_to_commit(repo.get(), name);
    if (tagged && git_oid_equal(git_commit_id(tagged->get()), head_id)) {
      RunTagInfo info;
      info.name = name;
      info.run_number = *number;
      info.oid = oid_text(*head_id);
      info.short_oid = info.oid.substr(0, 7);
      info.ts_seconds = git_commit_time(head.get());
      info.created = false;
      return info;
    }
    // Reached by tags on other commits and by tags that lead to no commit, so the numbers of both
    // count as taken.
    max = std::max(max, *number);
  }
  // Run numbers are never reused; after the last representable one there is no next.
  if (max == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(fmt::format("tag run: no run number left after {}", max));
  std::uint32_t next = max + 1;
  std::string name = fmt::format("{}{}", kRunPrefix, next);
  auto sig = HALM_TRY(signature(repo.get()));
  std::string msg = fmt::format("Run {} complete\n\nhalm-event: run.complete\nhalm-run: {}", next, next);
  git_oid tag_id;
  rc = git_tag_create(&tag_id, repo.get(), name.c_str(), reinterpret_cast<const git_object*>(head.get()), sig.get(),
                      msg.c_str(), 0);
  if (rc < 0) return std::unexpected(fail("tag run", rc));
  RunTagInfo info;
  info.name = name;
  info.run_number = next;
  info.oid = oid_text(*head_id);
  info.short_oid = info.oid.substr(0, 7);
  info.ts_seconds = sig.get()->when.time;
  info.created = true;
  return info;
}

// Lists the runs by number. A folder that does not open as a repository gives an empty list, not
// an error.
std::expected<std::vector<GitTagInfo>, std::string> list_run_tags(const fs::path& folder) {
  auto repo = open(folder);
  if (!repo) return std::vector<GitTagInfo>{};
  auto names = HALM_TRY(tag_names(repo->get(), "halm-run-*"));
  std::vector<std::pair<std::uint32_t, GitTagInfo>> rows;
  for (const auto& name : names) {
    bool annotated = false;
    std::string msg;
    auto info = resolve_tag(repo->get(), name, &annotated, &msg);
    if (!info) continue;
    auto number = parse_run_tag_number(name);
    if (!number) continue;
    info->display_name = fmt::format("Run {}", *number);
    rows.emplace_back(*number, std::move(*info));
  }
  // Sorting on the number puts run 10 after run 2, which name order would not. Equal numbers, as
  // in "halm-run-7" and "halm-run-07", keep the order they were listed in.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GitTagInfo> out;
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

// "Draft v2 -- Final!" first becomes "draft-v2----final" after the prefix; collapsing the dashes
// then gives "halm-checkpoint-manual-draft-v2-final". Names that differ only in case or
// punctuation can therefore end up as the same tag.
std::string checkpoint_tag_name(std::string_view name) {
  std::string s(kCheckpointPrefix);
  for (unsigned char ch : name) {
    if (ch >= 'A' && ch <= 'Z') s += static_cast<char>(ch - 'A' + 'a');
    else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) s += static_cast<char>(ch);
    else if (ch == ' ' || ch == '-' || ch == '_') s += '-';
    // everything else, every byte of a non-ASCII character included, is dropped
  }
  std::string collapsed;
  for (char ch : s)
    if (!(ch == '-' && !collapsed.empty() && collapsed.back() == '-')) collapsed += ch;
  while (!collapsed.empty() && collapsed.back() == '-') collapsed.pop_back();
  // The limit includes the 23 characters of the prefix, which leaves 57 for the name. Only ASCII
  // gets this far, so the cut cannot split a character.
  if (collapsed.size() > 80) collapsed.resize(80);
  return collapsed;
}

// Puts an annotated tag on target, which may be any kind of object in the repository. The tag name
// loses case and punctuation, so the name as given also goes into the "halm-name:" line of the
// message, where list_checkpoint_tags looks for the display name.
std::expected<void, std::string> tag_checkpoint(const fs::path& folder, std::string_view target, std::string_view name,
                                                const std::optional<std::string>& note) {
  auto repo = HALM_TRY(open(folder));
  auto oid = HALM_TRY(parse_oid(target, "invalid oid"));
  git_object* o = nullptr;
  int rc = git_object_lookup(&o, repo.get(), &oid, GIT_OBJECT_ANY);
  if (rc < 0) return std::unexpected(fail("find target", rc));
  Object obj(o);
  std::string tag_name = checkpoint_tag_name(name);
  auto sig = HALM_TRY(signature(repo.get()));
  std::string msg = fmt::format("{}\n\nhalm-event: checkpoint.named\nhalm-checkpoint: manual\nhalm-name: {}",
                                note ? *note : std::string("Manual checkpoint"), name);
  git_oid tag_id;
  // The final 0 turns off overwriting: a second checkpoint whose name reduces to the same tag
  // fails here, and the first stays as it was.
  rc = git_tag_create(&tag_id, repo.get(), tag_name.c_str(), obj.get(), sig.get(), msg.c_str(), 0);
  if (rc < 0) return std::unexpected(fail("tag", rc));
  return {};
}

std::expected<std::vector<GitTagInfo>, std::string> list_checkpoint_tags(const fs::path& folder) {
  auto repo = open(folder);
  if (!repo) return std::vector<GitTagInfo>{};
  auto names = HALM_TRY(tag_names(repo->get(), "halm-checkpoint-manual-*"));
  std::vector<GitTagInfo> out;
  for (const auto& name : names) {
    bool annotated = false;
    std::string msg;
    auto info = resolve_tag(repo->get(), name, &annotated, &msg);
    if (!info) continue;
    std::optional<std::string> display;
    // Only a tag object's message is searched. For a lightweight tag msg stays empty, since the
    // message in info is the commit's, and the display name comes from the tag name.
    if (annotated) {
      std::size_t i = 0;
      // The last line sets j to the end, so i then passes msg.size() and the loop stops. The first
      // "halm-name:" line with text after the colon wins.
      while (i <= msg.size() && !display) {
        std::size_t j = msg.find('\n', i);
        if (j == std::string::npos) j = msg.size();
        std::string_view line(msg.data() + i, j - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("halm-name:")) {
          std::string_view rest = text::trim(line.substr(10));
          if (!rest.empty()) display = std::string(rest);
        }
        i = j + 1;
      }
    }
    if (!display)
      display = name.starts_with(kCheckpointPrefix) ? name.substr(kCheckpointPrefix.size()) : name;
    info->display_name = std::move(*display);
    out.push_back(std::move(*info));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ts_seconds > b.ts_seconds; });
  return out;
}

std::string run_tag_to_json(const RunTagInfo& info) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    o.field("name", info.name);
    o.field("runNumber", info.run_number);
    o.field("oid", info.oid);
    o.field("shortOid", info.short_oid);
    o.field("tsSeconds", info.ts_seconds);
    o.field("created", info.created);
  });
}

std::string tags_to_json(const std::vector<GitTagInfo>& tags) {
  return wire::json_array_of(tags, [](wire::ObjectWriter& o, const GitTagInfo& t) {
    o.field("name", t.name);
    o.field("displayName", t.display_name);
    o.field("oid", t.oid);
    o.field("shortOid", t.short_oid);
    o.field("message", t.message);
    o.field("tsSeconds", t.ts_seconds);
  });
}

}  // namespace halm::projects::git_ops
