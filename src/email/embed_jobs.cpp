/*
 * Finds the lowest-numbered unfinished embedding job of one email and turns an empty result into
 * an error, so callers handle either an id or a failure.
 */
#include "email/embed_jobs.h"

namespace halm::email {

sql::Result<std::int64_t> find_live_email_embed_job(sql::Db& db, std::int64_t id) {
  auto r = db.query_i64(
      "SELECT id FROM embed_jobs WHERE entity_kind = 'email' AND entity_id = ?1 AND status IN ('pending', 'running') "
      "ORDER BY id LIMIT 1",
      id);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(sql::Error{SQLITE_DONE, "", "Query returned no rows"});
  return **r;
}

}  // namespace halm::email
