// Whether one path lies within another, by whole components.
#pragma once

#include <filesystem>

namespace halm::paths {

// Whether `p` is `root` or lies below it, comparing whole components, so
// "/a/bc" is not within "/a/b". Purely lexical: both must be spelt alike
// (both canonical, as the callers that guard a scope make them), since ".",
// ".." and links are not resolved here. A trailing separator counts for
// nothing; nothing lies within the empty path.
bool within(const std::filesystem::path& p, const std::filesystem::path& root);

// The same, but not `root` itself.
bool below(const std::filesystem::path& p, const std::filesystem::path& root);

}  // namespace halm::paths
