// Reciprocal-rank fusion: the scores, and both orders of equal scores, one per
// search that uses it (mail: first ranked; documents: by chunk id).
#include <gtest/gtest.h>

#include "search/rank_fusion.h"

namespace halm::search {
namespace {

std::vector<std::size_t> items(const std::vector<FusedItem>& fused) {
  std::vector<std::size_t> out;
  for (const auto& f : fused) out.push_back(f.item);
  return out;
}

TEST(RankFusion, OrdersOfEachTieRule) {
  struct Case {
    const char* name;
    std::vector<std::vector<RankedValue>> lists;
    std::vector<std::size_t> first_ranked;  // the mail search's order
    std::vector<std::size_t> item_order;    // the document search's order
  };
  const std::vector<Case> cases = {
      {"nothing to fuse", {{}, {}}, {}, {}},
      {"first in both lists beats any single first place", {{{0, 0.5}, {1, 0.1}, {2, 0.9}}, {{3, -3.0}, {1, -5.0}}},
       {1, 0, 3, 2}, {1, 0, 3, 2}},
      {"each list is ranked by value, smaller first", {{{0, 0.9}, {1, 0.1}}}, {1, 0}, {1, 0}},
      {"equal values keep the order the list gives", {{{3, 0.5}, {1, 0.5}}}, {3, 1}, {3, 1}},
      // Both first in one list each: the same score.
      {"a tie between lists' first places", {{{2, 0.1}}, {{0, -1.0}}}, {2, 0}, {0, 2}},
      // 1 and 0 swap places between the lists: 1/61 + 1/62 each.
      {"a tie across swapped ranks", {{{0, 0.2}, {1, 0.1}}, {{0, -2.0}, {1, -1.0}}}, {1, 0}, {0, 1}},
      {"one item in both lists, the rest by their rank", {{{4, 0.1}}, {{9, -3.0}, {4, -2.0}, {2, -1.0}}},
       {4, 9, 2}, {4, 9, 2}},
      {"ties after the leader", {{{5, 0.1}, {8, 0.2}}, {{5, -9.0}, {3, -8.0}}}, {5, 8, 3}, {5, 3, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(items(fuse_reciprocal_ranks(c.lists, FusionTies::FirstRanked)), c.first_ranked);
    EXPECT_EQ(items(fuse_reciprocal_ranks(c.lists, FusionTies::ItemOrder)), c.item_order);
  }
}

TEST(RankFusion, ScoresAreSumsOfOneOverSixtyPlusRank) {
  auto fused = fuse_reciprocal_ranks({{{7, 0.3}, {8, 0.1}}, {{7, -1.0}}}, FusionTies::FirstRanked);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].item, 7u);
  EXPECT_EQ(fused[0].score, 1.0 / 62.0 + 1.0 / 61.0);
  EXPECT_EQ(fused[1].item, 8u);
  EXPECT_EQ(fused[1].score, 1.0 / 61.0);
}

}  // namespace
}  // namespace halm::search
