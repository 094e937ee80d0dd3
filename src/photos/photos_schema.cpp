/*
 * Puts the photos store's migration rungs in order and registers them for the Photos domain.
 */
#include "photos/photos_schema.h"

#include <string>

#include "search/embed_schema.h"

namespace halm::photos {

std::span<const storage::MigrationStep> photos_ladder() {
  // Static like the ladder: the text is composed once, on the first call, and the returned span
  // points at storage that must outlive that call.
  static const std::string rung2 =
      search::searchable_store_rung(kPhotosSchemaV2Items, "photo", kPhotosSchemaV2AfterJobs);
  static const storage::MigrationStep ladder[] = {
      storage::kMetaRung,
      {2, "Phase 1: photos schema (photos, photo_tags, photo_vec, embed_jobs, embed_model)", rung2},
      {3, "Phase 1.1: covering sort indexes — kill the temp B-tree on the grid sort", kPhotosSchemaV3},
      {4, "Phase 1 HEIC: re-queue rows that failed tier1 decode so the new OS-codec path re-processes them",
       kPhotosSchemaV4},
  };
  return ladder;
}

}  // namespace halm::photos

HALM_LADDER(photos, halm::storage::Domain::Photos, halm::photos::photos_ladder);
