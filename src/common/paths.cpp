/*
 * Walks two paths in step, component by component, and sorts the first as outside the root, equal
 * to it or below it. Both public tests read that one answer.
 */
#include "common/paths.h"

namespace halm::paths {

namespace {

enum class Relation { Outside, Same, Below };

Relation relation(const std::filesystem::path& p, const std::filesystem::path& root) {
  // Only a trailing separator leaves an empty piece; it is skipped on both sides.
  auto pi = p.begin();
  const auto skip_empty = [&] {
    while (pi != p.end() && pi->empty()) ++pi;
  };
  bool any = false;
  for (const auto& r : root) {
    if (r.empty()) continue;
    any = true;
    skip_empty();
    // For root "/a/b", "/a" runs out of components here and "/a/bc" differs at the last one.
    if (pi == p.end() || *pi != r) return Relation::Outside;
    ++pi;
  }
  // Without this, an empty root would match every path.
  if (!any) return Relation::Outside;
  skip_empty();
  return pi == p.end() ? Relation::Same : Relation::Below;
}

}  // namespace

bool within(const std::filesystem::path& p, const std::filesystem::path& root) {
  return relation(p, root) != Relation::Outside;
}

bool below(const std::filesystem::path& p, const std::filesystem::path& root) {
  return relation(p, root) == Relation::Below;
}

}  // namespace halm::paths
