// The embedding tables that the photos, mail and docs stores each keep around
// their own items: the table of embedding models and the queue of embedding
// jobs the embed worker drains (each store with its own default kind).
#pragma once

#include <string>
#include <string_view>

namespace halm::search {

inline constexpr std::string_view kEmbedModelTable = R"sql(
CREATE TABLE IF NOT EXISTS embed_model (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  dim INTEGER NOT NULL,
  added_at INTEGER NOT NULL,
  retired_at INTEGER
);
)sql";

inline constexpr std::string_view kEmbedJobsHead = R"sql(CREATE TABLE IF NOT EXISTS embed_jobs (
  id INTEGER PRIMARY KEY,
  entity_kind TEXT NOT NULL DEFAULT ')sql";
inline constexpr std::string_view kEmbedJobsTail = R"sql(',
  entity_id INTEGER NOT NULL,
  model_id INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  queued_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_embed_jobs_pending ON embed_jobs (queued_at) WHERE status = 'pending';
)sql";

// The first schema rung of a searchable store: models, its own tables, the job
// queue of `job_kind`, then what follows the queue (indexes, triggers). The
// two texts start with a line feed (raw literals), which is dropped.
inline std::string searchable_store_rung(std::string_view items, std::string_view job_kind,
                                         std::string_view after_jobs) {
  std::string out(kEmbedModelTable);
  out += items.substr(1);
  out += kEmbedJobsHead;
  out += job_kind;
  out += kEmbedJobsTail;
  out += after_jobs.substr(1);
  return out;
}

}  // namespace halm::search
