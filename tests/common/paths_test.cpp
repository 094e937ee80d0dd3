#include "common/paths.h"

#include <gtest/gtest.h>

namespace {

TEST(Paths, WithinAndBelowByWholeComponents) {
  struct Case {
    const char* p;
    const char* root;
    bool within;
    bool below;
  } cases[] = {
      {"/a/b", "/a/b", true, false},
      {"/a/b/c", "/a/b", true, true},
      {"/a/b/c/d", "/a", true, true},
      {"/a/bc", "/a/b", false, false},   // a longer name is not a child
      {"/a/b", "/a/bc", false, false},
      {"/a", "/a/b", false, false},      // the parent is not within its child
      {"/a/b/", "/a/b", true, false},    // trailing separators count for nothing
      {"/a/b", "/a/b/", true, false},
      {"/a/b/c", "/a/b/", true, true},
      {"/a//b/c", "/a/b", true, true},   // doubled separators are one
      {"/x", "/", true, true},
      {"/", "/", true, false},
      {"a/b", "/a", false, false},       // relative is never within absolute
      {"/a/b", "a", false, false},
      {"a/b", "a", true, true},
      {"/a", "", false, false},          // nothing lies within the empty path
      {"", "", false, false},
      {"/a/../b", "/a", true, true},     // lexical: callers canonicalise first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(halm::paths::within(c.p, c.root), c.within) << c.p << " within " << c.root;
    EXPECT_EQ(halm::paths::below(c.p, c.root), c.below) << c.p << " below " << c.root;
  }
}

}  // namespace
