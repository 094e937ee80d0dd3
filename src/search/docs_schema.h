// The docs store's schema (the chunks of indexed documents): the rungs of its migration ladder, append-only (a
// shipped rung is never edited; a change of shape is a new rung). The
// statements that read and write its rows live beside the code that runs them.
#pragma once

#include <span>
#include <string_view>

#include "storage/migrations.h"

namespace halm::search {

// Rung 2 is the searchable store's embedding tables around these two parts.
inline constexpr std::string_view kDocsSchemaV2Items = R"sql(
CREATE TABLE IF NOT EXISTS doc_chunks (
  id INTEGER PRIMARY KEY,
  doc_id TEXT NOT NULL,
  chunk_idx INTEGER NOT NULL,
  text TEXT NOT NULL,
  range_start INTEGER NOT NULL DEFAULT 0,
  range_end INTEGER NOT NULL DEFAULT 0,
  added_at INTEGER NOT NULL,
  deleted_at INTEGER,
  UNIQUE (doc_id, chunk_idx)
);
CREATE INDEX IF NOT EXISTS idx_doc_chunks_doc ON doc_chunks (doc_id) WHERE deleted_at IS NULL;
CREATE VIRTUAL TABLE IF NOT EXISTS doc_chunks_fts USING fts5(text, content='doc_chunks', content_rowid='id');
CREATE VIRTUAL TABLE IF NOT EXISTS doc_vec USING vec0(embedding FLOAT[512]);
)sql";
inline constexpr std::string_view kDocsSchemaV2AfterJobs = R"sql(
CREATE TRIGGER IF NOT EXISTS doc_chunks_soft_delete_cleanup
AFTER UPDATE OF deleted_at ON doc_chunks
WHEN NEW.deleted_at IS NOT NULL AND OLD.deleted_at IS NULL
BEGIN
  DELETE FROM doc_vec WHERE rowid = NEW.id;
  DELETE FROM doc_chunks_fts WHERE rowid = NEW.id;
  DELETE FROM embed_jobs WHERE entity_kind = 'doc_chunk' AND entity_id = NEW.id AND status != 'done';
END;
CREATE TRIGGER IF NOT EXISTS doc_chunks_hard_delete_cleanup
AFTER DELETE ON doc_chunks
BEGIN
  DELETE FROM doc_vec WHERE rowid = OLD.id;
  DELETE FROM doc_chunks_fts WHERE rowid = OLD.id;
  DELETE FROM embed_jobs WHERE entity_kind = 'doc_chunk' AND entity_id = OLD.id;
END;
)sql";

inline constexpr std::string_view kDocsSchemaV3 = R"sql(
DROP TABLE IF EXISTS doc_chunks_fts;
CREATE VIRTUAL TABLE doc_chunks_fts USING fts5(text);
)sql";

inline constexpr std::string_view kDocsSchemaV4 = R"sql(
DROP TABLE IF EXISTS doc_vec;
CREATE VIRTUAL TABLE doc_vec USING vec0(embedding FLOAT[384]);
UPDATE embed_jobs SET status = 'pending', attempts = 0, last_error = NULL, started_at = NULL, finished_at = NULL
  WHERE entity_kind = 'doc_chunk';
INSERT INTO embed_jobs (entity_kind, entity_id, model_id, status, queued_at)
  SELECT 'doc_chunk', c.id, 0, 'pending', CAST(strftime('%s', 'now') AS INTEGER) * 1000
  FROM doc_chunks c
  WHERE c.deleted_at IS NULL
    AND NOT EXISTS (SELECT 1 FROM embed_jobs j WHERE j.entity_kind = 'doc_chunk' AND j.entity_id = c.id);
)sql";

inline constexpr std::string_view kDocsSchemaV5 = "ALTER TABLE doc_chunks ADD COLUMN context_blurb TEXT;";

// The whole ladder, rung 1 included.
std::span<const storage::MigrationStep> docs_ladder();

}  // namespace halm::search
