// Reciprocal-rank fusion of ranked lists (k = 60), shared by the document and
// the mail hybrid searches.
//
//   // items numbered in the caller's order; each list names its members
//   auto fused = search::fuse_reciprocal_ranks({distances, bm25s}, search::FusionTies::FirstRanked);
//   // fused[0].item is the best; its score is the sum of 1 / (60 + rank)
#pragma once

#include <cstddef>
#include <vector>

namespace halm::search {

inline constexpr double kFusionK = 60.0;

// An item's value in one list: smaller ranks higher (a distance, a bm25 rank).
struct RankedValue {
  std::size_t item = 0;
  double value = 0;
};

struct FusedItem {
  std::size_t item = 0;
  double score = 0;
};

// Which item goes first when two fused scores are equal.
enum class FusionTies {
  // The one met first in the ranked lists, list by list.
  FirstRanked,
  // The one with the lower item number.
  ItemOrder,
};

// Each list is ranked by value, equal values keeping the order the list gives
// them in; an item at rank r (from 1) earns 1 / (60 + r) from every list it is
// in, summed in list order. Answers every item of any list once, best first.
std::vector<FusedItem> fuse_reciprocal_ranks(std::vector<std::vector<RankedValue>> lists, FusionTies ties);

}  // namespace halm::search
