/*
 * Keeps a project folder's history in a git repository through libgit2. Saving and restoring share
 * one path: the working folder is staged into the index, the index becomes a tree, and a commit of
 * that tree moves HEAD, so a restore adds to the history and does not rewrite it. Reading goes the
 * other way, from a commit id to its tree and then to a blob. Raw libgit2 handles go into owning
 * pointers straight after each successful call, so early returns release them. Error text comes
 * from libgit2's last error, so it must be built before another library call can replace it.
 */
#include "projects/git_ops.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"
#include "common/try.h"
#include "projects/git_internal.h"

namespace halm::projects::git_ops {

using namespace detail;

namespace {

// The table is indexed by libgit2's error class number, so the order of the names must follow that
// enumeration.
const char* class_name(int klass) {
  static const char* const names[] = {"None",      "NoMemory",  "Os",       "Invalid",    "Reference", "Zlib",
                                      "Repository", "Config",   "Regex",    "Odb",        "Index",     "Object",
                                      "Net",       "Tag",       "Tree",     "Indexer",    "Ssl",       "Submodule",
                                      "Thread",    "Stash",     "Checkout", "FetchHead",  "Merge",     "Ssh",
                                      "Filter",    "Revert",    "Callback", "CherryPick", "Describe",  "Rebase",
                                      "Filesystem", "Patch",    "Worktree", "Sha1",       "Http"};
  // Class 0 means no class, and numbers beyond the table may come from a newer library. Both give
  // null, and error_text then leaves the class part out.
  if (klass <= 0 || klass >= static_cast<int>(sizeof names / sizeof names[0])) return nullptr;
  return names[klass];
}

// Gives null for the generic -1 and for codes not listed, in which case error_text prints no code
// part.
const char* code_name(int code) {
  switch (code) {
    case -3: return "NotFound";
    case -4: return "Exists";
    case -5: return "Ambiguous";
    case -6: return "BufSize";
    case -7: return "User";
    case -8: return "BareRepo";
    case -9: return "UnbornBranch";
    case -10: return "Unmerged";
    case -11: return "NotFastForward";
    case -12: return "InvalidSpec";
    case -13: return "Conflict";
    case -14: return "Locked";
    case -15: return "Modified";
    case -16: return "Auth";
    case -17: return "Certificate";
    case -18: return "Applied";
    case -19: return "Peel";
    case -20: return "Eof";
    case -21: return "Invalid";
    case -22: return "Uncommitted";
    case -23: return "Directory";
    case -24: return "MergeConflict";
    case -33: return "HashsumMismatch";
    case -34: return "IndexDirty";
    case -35: return "ApplyFail";
    case -36: return "Owner";
    default: return nullptr;
  }
}

bool git_dir_present(const fs::path& folder) {
  struct stat st {};
  auto dot_git = folder / ".git";
  // Only a real directory counts, reached directly or through a link; a plain file named .git, as
  // linked worktrees have, does not.
  return ::stat(dot_git.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<Repo, std::string> create(const fs::path& folder, std::string_view prefix) {
  ensure_init();
  git_repository_init_options opts;
  git_repository_init_options_init(&opts, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
  // Lets libgit2 make missing folders on the way, so the project folder need not exist yet.
  opts.flags |= GIT_REPOSITORY_INIT_MKPATH;
  git_repository* raw = nullptr;
  int rc = git_repository_init_ext(&raw, folder.c_str(), &opts);
  if (rc < 0) return std::unexpected(fail(prefix, rc));
  return Repo(raw);
}

// Index of the working folder, staged and written, and its tree.
std::expected<Tree, std::string> stage_all(git_repository* repo, std::string_view find_tree_prefix) {
  git_index* idx_raw = nullptr;
  int rc = git_repository_index(&idx_raw, repo);
  if (rc < 0) return std::unexpected(fail("repo.index", rc));
  Index idx(idx_raw);
  // git_strarray takes non-const char pointers, so the pattern lives in a writable local array,
  // which must outlive the add_all call.
  char star[] = "*";
  char* patterns[] = {star};
  git_strarray spec{patterns, 1};
  // The "*" pattern matches files at every depth. Tracked files that have been deleted are dropped
  // from the index, and ignored files that are not yet tracked are skipped.
  rc = git_index_add_all(idx.get(), &spec, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr);
  if (rc < 0) return std::unexpected(fail("index add_all", rc));
  // Saves the index to disk so that it agrees with the commit that follows; without this, other
  // git tools would show the committed files as changed.
  rc = git_index_write(idx.get());
  if (rc < 0) return std::unexpected(fail("index write", rc));
  git_oid tree_id;
  // Writes the tree objects into the repository and returns only an id, so the tree has to be
  // looked up before a commit can use it.
  rc = git_index_write_tree(&tree_id, idx.get());
  if (rc < 0) return std::unexpected(fail("write_tree", rc));
  git_tree* tree = nullptr;
  rc = git_tree_lookup(&tree, repo, &tree_id);
  if (rc < 0) return std::unexpected(fail(find_tree_prefix, rc));
  return Tree(tree);
}

// Returns the bare libgit2 code, because the callers differ: commit_all goes on without a parent,
// while restore turns the code into an error. A repository with no commits yet fails here.
std::expected<Commit, int> head_commit(git_repository* repo) {
  git_reference* head = nullptr;
  int rc = git_repository_head(&head, repo);
  if (rc < 0) return std::unexpected(rc);
  Ref h(head);
  git_object* obj = nullptr;
  rc = git_reference_peel(&obj, h.get(), GIT_OBJECT_COMMIT);
  if (rc < 0) return std::unexpected(rc);
  // The cast holds because the peel above asked for a commit object.
  return Commit(reinterpret_cast<git_commit*>(obj));
}

}  // namespace

// ------------------------------------------------------------------ plumbing

namespace detail {

void ensure_init() {
  static std::once_flag once;
  // Concurrent first callers wait until the library is ready, and later calls cost almost nothing,
  // so each entry point can simply call this.
  std::call_once(once, [] { git_libgit2_init(); });
}

// Call it directly after the failing libgit2 call, since the message is taken from the library's
// last error for this thread.
std::string fail(std::string_view prefix, int code) { return fmt::format("{}: {}", prefix, error_text(code)); }

std::expected<Repo, std::string> open(const fs::path& folder, std::string_view prefix) {
  ensure_init();
  git_repository* raw = nullptr;
  // Without NO_SEARCH, a plain folder inside some other repository would open that outer
  // repository, and commits would land there.
  int rc = git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc < 0) return std::unexpected(fail(prefix, rc));
  return Repo(raw);
}

std::expected<git_oid, std::string> parse_oid(std::string_view text, std::string_view prefix) {
  ensure_init();
  git_oid oid;
  // A shortened id still parses, with the missing digits filled with zeros. It then names no
  // commit in practice, and the failure shows up at the lookup.
  int rc = git_oid_fromstrn(&oid, text.data(), text.size());
  if (rc < 0) return std::unexpected(fail(prefix, rc));
  return oid;
}

std::expected<Tree, std::string> commit_tree(git_repository* repo, std::string_view oid, std::string_view find_prefix,
                                            std::string_view tree_prefix) {
  // An id that does not parse gets this fixed label; the two prefixes cover only the later steps.
  auto id = HALM_TRY(parse_oid(oid, "invalid oid"));
  git_commit* c = nullptr;
  int rc = git_commit_lookup(&c, repo, &id);
  if (rc < 0) return std::unexpected(fail(find_prefix, rc));
  Commit commit(c);
  git_tree* t = nullptr;
  rc = git_commit_tree(&t, commit.get());
  if (rc < 0) return std::unexpected(fail(tree_prefix, rc));
  return Tree(t);
}

std::string blob_text(git_blob* blob) {
  // The result is a copy, so it stays valid after the blob is freed. Binary content comes out
  // altered, since invalid sequences are replaced.
  return lossy(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)),
                                static_cast<std::size_t>(git_blob_rawsize(blob))));
}

std::expected<Sig, std::string> signature(git_repository* repo) {
  std::string name = "Halm";
  // A placeholder address of our own, used when the user has none configured.
  std::string email = "halm@halm.invalid";
  git_config* cfg_raw = nullptr;
  if (git_repository_config(&cfg_raw, repo) == 0) {
    Config cfg(cfg_raw);
    git_buf buf = GIT_BUF_INIT;
    // Name and email are looked up separately, so a user who has set just one of them keeps it and
    // gets the default for the other.
    if (git_config_get_string_buf(&buf, cfg.get(), "user.name") == 0) name.assign(buf.ptr, buf.size);
    git_buf_dispose(&buf);
    if (git_config_get_string_buf(&buf, cfg.get(), "user.email") == 0) email.assign(buf.ptr, buf.size);
    git_buf_dispose(&buf);
  }
  // A missing setting leaves a "not found" error behind in libgit2. Clearing it keeps that message
  // out of a later, unrelated error text.
  git_error_clear();
  git_signature* sig = nullptr;
  int rc = git_signature_now(&sig, name.c_str(), email.c_str());
  if (rc < 0) return std::unexpected(fail("signature", rc));
  return Sig(sig);
}

std::string oid_text(const git_oid& oid) {
  // One byte more than the hex digits, for the terminating zero that git_oid_tostr writes.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return std::string(buf);
}

std::string lossy(std::string_view bytes) { return text::lossy_utf8(bytes); }

// Null and invalid UTF-8 both come back as an empty string, so a caller cannot tell them from text
// that is really empty.
std::string utf8_or_empty(const char* s) {
  if (!s) return {};
  std::string_view v(s);
  if (!text::validate_utf8(v)) return {};
  return std::string(v);
}

}  // namespace detail

// Appends the class and code to the library's message. A failed object lookup with class 9 and
// code -3 ends in "; class=Odb (9); code=NotFound (-3)".
std::string error_text(int code) {
  const git_error* e = git_error_last();
  std::string out = e && e->message ? e->message : "an unknown git error occurred";
  int klass = e ? e->klass : 0;
  if (const char* cn = class_name(klass)) out += fmt::format("; class={} ({})", cn, klass);
  if (const char* name = code_name(code)) out += fmt::format("; code={} ({})", name, code);
  return out;
}

// ------------------------------------------------------------------ operations

std::expected<void, std::string> init_repo(const fs::path& folder) {
  // An existing repository is left untouched, which makes repeated calls harmless.
  if (git_dir_present(folder)) return {};
  HALM_TRY_VOID(create(folder, "git init"));
  return {};
}

// Returns the new commit id, or an empty string when there is nothing to commit, so callers must
// not take an empty result for an id. The repository is created on first use.
std::expected<std::string, std::string> commit_all(const fs::path& folder, std::string_view message) {
  auto repo = HALM_TRY(git_dir_present(folder) ? open(folder, "open repo") : create(folder, "init repo"));
  auto tree = HALM_TRY(stage_all(repo.get(), "find_tree"));
  auto parent = head_commit(repo.get());
  // Equal tree ids mean equal content, so no empty commit is added. Without a parent this test is
  // skipped, and the first commit is made even for an empty folder.
  if (parent && git_oid_equal(git_commit_tree_id(parent->get()), git_tree_id(tree.get()))) return std::string();
  auto sig = HALM_TRY(signature(repo.get()));
  const git_commit* parents[1] = {parent ? parent->get() : nullptr};
  git_oid id;
  std::string msg(message);
  // Naming "HEAD" moves the current branch to the new commit. With a parent count of 0 the null
  // entry in `parents` is not read.
  int rc = git_commit_create(&id, repo.get(), "HEAD", sig.get(), sig.get(), nullptr, msg.c_str(), tree.get(),
                             parent ? 1 : 0, parents);
  if (rc < 0) return std::unexpected(fail("commit", rc));
  return oid_text(id);
}

// Brings the files back to an earlier commit and records that as a new commit on top of HEAD, so
// the versions in between stay reachable. A commit is made even when the content ends up
// unchanged.
std::expected<std::string, std::string> restore(const fs::path& folder, std::string_view target) {
  auto repo = HALM_TRY(open(folder));
  auto target_tree = HALM_TRY(commit_tree(repo.get(), target, "find target commit", "target tree"));
  git_checkout_options co;
  git_checkout_options_init(&co, GIT_CHECKOUT_OPTIONS_VERSION);
  // FORCE overwrites uncommitted edits to tracked files, so anything worth keeping must be
  // committed beforehand. Untracked files stay in place, and stage_all then includes those not
  // ignored in the restore commit.
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  int rc = git_checkout_tree(repo.get(), reinterpret_cast<const git_object*>(target_tree.get()), &co);
  if (rc < 0) return std::unexpected(fail("checkout_tree", rc));
  auto tree = HALM_TRY(stage_all(repo.get(), "find new tree"));
  auto head = head_commit(repo.get());
  // Unlike commit_all, a restore needs a parent, so a missing HEAD commit is an error here.
  if (!head) return std::unexpected(fail("head", head.error()));
  auto sig = HALM_TRY(signature(repo.get()));
  // The first seven characters of the id as the page sent it.
  std::size_t cut = 0;
  // Each round takes one lead byte and then its continuation bytes, so the cut cannot split a
  // UTF-8 character. For a hex id that is seven bytes: "0123456789" gives "0123456", and a shorter
  // id is used whole.
  for (int n = 0; n < 7 && cut < target.size(); ++n) {
    ++cut;
    while (cut < target.size() && (static_cast<unsigned char>(target[cut]) & 0xC0) == 0x80) ++cut;
  }
  // The title carries the short id for people, while the trailer lines after the blank line carry
  // the event name and the full id for programs.
  std::string msg = fmt::format("Restored from {}\n\nhalm-event: project.restore\nhalm-restored-from: {}",
                                target.substr(0, cut), target);
  const git_commit* parents[1] = {head->get()};
  git_oid id;
  rc = git_commit_create(&id, repo.get(), "HEAD", sig.get(), sig.get(), nullptr, msg.c_str(), tree.get(), 1,
                         parents);
  if (rc < 0) return std::unexpected(fail("commit", rc));
  return oid_text(id);
}

std::expected<std::vector<GitLogEntry>, std::string> log(const fs::path& folder, std::uint64_t limit) {
  std::vector<GitLogEntry> out;
  auto repo = open(folder);
  // A folder that cannot be opened as a repository has no history to show, so the result is an
  // empty list and not an error.
  if (!repo) return out;
  git_revwalk* w = nullptr;
  int rc = git_revwalk_new(&w, repo->get());
  if (rc < 0) return std::unexpected(fail("revwalk", rc));
  Walk walk(w);
  // Fails when the repository has no commits yet, which also gives an empty list.
  if (git_revwalk_push_head(walk.get()) < 0) return out;
  // Sorts by commit time with the newest first, so the limit keeps the most recent commits.
  rc = git_revwalk_sorting(walk.get(), GIT_SORT_TIME);
  if (rc < 0) return std::unexpected(fail("set_sorting", rc));
  std::vector<git_oid> ids;
  while (ids.size() < limit) {
    git_oid id;
    rc = git_revwalk_next(&id, walk.get());
    // ITEROVER is the normal end of the history, reached when there are fewer commits than the
    // limit.
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return std::unexpected(fail("revwalk iter", rc));
    ids.push_back(id);
  }
  for (const auto& id : ids) {
    git_commit* c = nullptr;
    rc = git_commit_lookup(&c, repo->get(), &id);
    if (rc < 0) return std::unexpected(fail("find_commit", rc));
    Commit commit(c);
    GitLogEntry e;
    e.oid = oid_text(id);
    e.short_oid = e.oid.substr(0, 7);
    // A message that is not UTF-8 becomes empty, but the entry stays in the list and its id can
    // still be used.
    e.message = utf8_or_empty(git_commit_message(commit.get()));
    const git_signature* author = git_commit_author(commit.get());
    e.author = utf8_or_empty(author ? author->name : nullptr);
    // This is the committer's time, while the name above is the author's; the two can differ for
    // commits made with other tools.
    e.ts_seconds = git_commit_time(commit.get());
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<std::string, std::string> read_file_at(const fs::path& folder, std::string_view oid_text_in,
                                                     std::string_view path) {
  bool bad = path.empty() || path[0] == '/';
  // Checks the path part by part between slashes: "a/../b" splits into "a", ".." and "b" and is
  // refused, while "a..b" is one ordinary name and passes. The last part ends at size(), so `i`
  // becomes size() + 1 and the loop stops.
  for (std::size_t i = 0; !bad && i <= path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") bad = true;
    i = j + 1;
  }
  if (bad) return std::unexpected(fmt::format("invalid in-repo path: {}", path));
  auto repo = HALM_TRY(open(folder));
  auto tree = HALM_TRY(commit_tree(repo.get(), oid_text_in, "find commit", "commit tree"));
  git_tree_entry* e = nullptr;
  std::string p(path);
  int rc = git_tree_entry_bypath(&e, tree.get(), p.c_str());
  if (rc < 0) return std::unexpected(fmt::format("'{}' not in that commit: {}", path, error_text(rc)));
  TreeEntry entry(e);
  git_blob* b = nullptr;
  // Looking the entry up as a blob fails for a folder, which is what the message below reports.
  rc = git_blob_lookup(&b, repo.get(), git_tree_entry_id(entry.get()));
  if (rc < 0) return std::unexpected(fmt::format("'{}' is not a file in that commit: {}", path, error_text(rc)));
  Blob blob(b);
  return blob_text(blob.get());
}

// The keys are camelCase and differ from the struct's field names, so renaming a field in C++ must
// not change the strings here.
std::string log_to_json(const std::vector<GitLogEntry>& entries) {
  return wire::json_array_of(entries, [](wire::ObjectWriter& o, const GitLogEntry& e) {
    o.field("oid", e.oid);
    o.field("shortOid", e.short_oid);
    o.field("message", e.message);
    o.field("author", e.author);
    o.field("tsSeconds", e.ts_seconds);
  });
}

}  // namespace halm::projects::git_ops
