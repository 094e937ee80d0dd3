/*
 * Merges several ranked lists into one by summing reciprocal ranks, so values on different scales
 * never have to be compared with each other.
 */
#include "search/rank_fusion.h"

#include <algorithm>
#include <unordered_map>

namespace halm::search {

std::vector<FusedItem> fuse_reciprocal_ranks(std::vector<std::vector<RankedValue>> lists, FusionTies ties) {
  std::vector<FusedItem> fused;  // in the order items are first ranked
  std::unordered_map<std::size_t, std::size_t> at;
  for (auto& list : lists) {
    std::stable_sort(list.begin(), list.end(),
                     [](const RankedValue& a, const RankedValue& b) { return a.value < b.value; });
    for (std::size_t r = 0; r < list.size(); ++r) {
      // The map holds each item's index in fused; a new item gets the current size, which is where
      // push_back then places it.
      auto [it, fresh] = at.try_emplace(list[r].item, fused.size());
      if (fresh) fused.push_back({list[r].item, 0.0});
      fused[it->second].score += 1.0 / (static_cast<double>(r + 1) + kFusionK);
    }
  }
  // Item order is set first because the stable sort below keeps it among equal scores.
  if (ties == FusionTies::ItemOrder)
    std::sort(fused.begin(), fused.end(), [](const FusedItem& a, const FusedItem& b) { return a.item < b.item; });
  std::stable_sort(fused.begin(), fused.end(), [](const FusedItem& a, const FusedItem& b) { return a.score > b.score; });
  return fused;
}

}  // namespace halm::search
