/*
 * Puts the mail store's schema rungs in ascending order and hands the ladder to HALM_LADDER for
 * the Mail domain.
 */
#include "email/mail_schema.h"

#include <string>

#include "search/embed_schema.h"

namespace halm::email {

std::span<const storage::MigrationStep> mail_ladder() {
  static const std::string rung2 = search::searchable_store_rung(kMailSchemaV2Items, "email", kMailSchemaV2AfterJobs);
  // Static because the returned span points into it. rung2 must be built first, as the second step
  // uses it.
  static const storage::MigrationStep ladder[] = {
      storage::kMetaRung,
      {2, "Phase 8: emails + email_vec + FTS5 + embed_jobs + embed_model", rung2},
      {3, "Phase 3b: email_vec to 384-d to match the global EMBED_DIM swap", kMailSchemaV3},
      {4, "emails_fts keeps its own copy of the indexed text", kMailSchemaV4},
  };
  return ladder;
}

}  // namespace halm::email

HALM_LADDER(mail, halm::storage::Domain::Mail, halm::email::mail_ladder);
