/*
 * Lists the docs store's migration steps in rising order of version and registers them for the
 * docs domain.
 */
#include "search/docs_schema.h"

#include <string>

#include "search/embed_schema.h"

namespace halm::search {

std::span<const storage::MigrationStep> docs_ladder() {
  // Static, as is the ladder, because the returned span only points at the steps and must stay
  // valid after the call; rung2 comes first since the ladder is built from it.
  static const std::string rung2 = searchable_store_rung(kDocsSchemaV2Items, "doc_chunk", kDocsSchemaV2AfterJobs);
  static const storage::MigrationStep ladder[] = {
      storage::kMetaRung,
      {2, "Phase 5: doc_chunks + doc_chunks_fts + doc_vec + embed_jobs + embed_model", rung2},
      {3, "fix FTS5: drop external-content table, recreate as plain — DELETE/INSERT semantics work as written",
       kDocsSchemaV3},
      {4, "real embeddings (BGE-small 384-d): drop + recreate doc_vec, requeue all chunks", kDocsSchemaV4},
      {5, "contextual retrieval: add context_blurb column to doc_chunks", kDocsSchemaV5},
  };
  return ladder;
}

}  // namespace halm::search

HALM_LADDER(docs, halm::storage::Domain::Docs, halm::search::docs_ladder);
