// The mail store's schema: the rungs of its migration ladder, append-only (a
// shipped rung is never edited; a change of shape is a new rung). The
// statements that read and write its rows live beside the code that runs them.
#pragma once

#include <span>
#include <string_view>

#include "storage/migrations.h"

namespace halm::email {

// Rung 2 is the searchable store's embedding tables around these two parts.
inline constexpr std::string_view kMailSchemaV2Items = R"sql(
CREATE TABLE IF NOT EXISTS emails (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  uid INTEGER NOT NULL,
  thread_id TEXT,
  from_addr TEXT,
  from_name TEXT,
  to_addrs TEXT,
  subject TEXT,
  snippet TEXT,
  date INTEGER,
  unread INTEGER NOT NULL DEFAULT 0,
  has_attach INTEGER NOT NULL DEFAULT 0,
  body_path TEXT,
  size_bytes INTEGER,
  added_at INTEGER NOT NULL,
  deleted_at INTEGER,
  UNIQUE (account_id, folder, uid)
);
CREATE INDEX IF NOT EXISTS idx_emails_date_unread ON emails (date DESC) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_emails_thread ON emails (thread_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_emails_account_folder ON emails (account_id, folder, date DESC) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_emails_from ON emails (from_addr) WHERE deleted_at IS NULL;
CREATE VIRTUAL TABLE IF NOT EXISTS emails_fts USING fts5(
  subject, snippet, from_name, from_addr, content='emails', content_rowid='id'
);
CREATE VIRTUAL TABLE IF NOT EXISTS email_vec USING vec0(embedding FLOAT[512]);
)sql";
inline constexpr std::string_view kMailSchemaV2AfterJobs = R"sql(
CREATE TRIGGER IF NOT EXISTS emails_soft_delete_cleanup
AFTER UPDATE OF deleted_at ON emails
WHEN NEW.deleted_at IS NOT NULL AND OLD.deleted_at IS NULL
BEGIN
  DELETE FROM email_vec WHERE rowid = NEW.id;
  DELETE FROM emails_fts WHERE rowid = NEW.id;
  DELETE FROM embed_jobs WHERE entity_kind = 'email' AND entity_id = NEW.id AND status != 'done';
END;
)sql";

inline constexpr std::string_view kMailSchemaV3 = R"sql(
DROP TABLE IF EXISTS email_vec;
CREATE VIRTUAL TABLE email_vec USING vec0(embedding FLOAT[384]);
)sql";

// The full-text table keeps its own copy of what was indexed: an entry is
// built from the values a message was added with, which may differ from the
// row's merged values, and a delete by rowid must remove exactly that entry
// (an external-content table would tokenize the row's values instead).
// Live rows are indexed again from what they hold.
inline constexpr std::string_view kMailSchemaV4 = R"sql(
DROP TABLE IF EXISTS emails_fts;
CREATE VIRTUAL TABLE emails_fts USING fts5(subject, snippet, from_name, from_addr);
INSERT INTO emails_fts(rowid, subject, snippet, from_name, from_addr)
  SELECT id, COALESCE(subject, ''), COALESCE(snippet, ''), COALESCE(from_name, ''), COALESCE(from_addr, '')
  FROM emails WHERE deleted_at IS NULL;
)sql";

// The whole ladder, rung 1 included.
std::span<const storage::MigrationStep> mail_ladder();

}  // namespace halm::email
