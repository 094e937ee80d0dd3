// libgit2 plumbing shared by the history, tag and diff modules.
#pragma once

#include <git2.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"

namespace halm::projects::git_ops::detail {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using Repo = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using Commit = std::unique_ptr<git_commit, Deleter<git_commit, git_commit_free>>;
using Tree = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using TreeEntry = std::unique_ptr<git_tree_entry, Deleter<git_tree_entry, git_tree_entry_free>>;
using Blob = std::unique_ptr<git_blob, Deleter<git_blob, git_blob_free>>;
using Index = std::unique_ptr<git_index, Deleter<git_index, git_index_free>>;
using Ref = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using Object = std::unique_ptr<git_object, Deleter<git_object, git_object_free>>;
using Sig = std::unique_ptr<git_signature, Deleter<git_signature, git_signature_free>>;
using Walk = std::unique_ptr<git_revwalk, Deleter<git_revwalk, git_revwalk_free>>;
using Config = std::unique_ptr<git_config, Deleter<git_config, git_config_free>>;
using Patch = std::unique_ptr<git_patch, Deleter<git_patch, git_patch_free>>;

void ensure_init();
// "<prefix>: <library error text>"
std::string fail(std::string_view prefix, int code);
// Opens the repository at exactly the folder (no search upwards).
std::expected<Repo, std::string> open(const std::filesystem::path& folder, std::string_view prefix = "open repo");
std::expected<git_oid, std::string> parse_oid(std::string_view text, std::string_view prefix);
// The tree of the commit named by `oid` (full hex); the prefixes label a
// commit that cannot be found and a tree that cannot be read.
std::expected<Tree, std::string> commit_tree(git_repository* repo, std::string_view oid, std::string_view find_prefix,
                                            std::string_view tree_prefix);
// The blob's bytes as text, invalid UTF-8 replaced.
std::string blob_text(git_blob* blob);
std::expected<Sig, std::string> signature(git_repository* repo);
std::string oid_text(const git_oid& oid);
// Bytes as text, invalid UTF-8 replaced; or empty when not UTF-8 (strict).
std::string lossy(std::string_view bytes);
std::string utf8_or_empty(const char* s);

}  // namespace halm::projects::git_ops::detail
