// The notes store's schema: the rungs of its migration ladder, append-only (a
// shipped rung is never edited; a change of shape is a new rung). The
// statements that read and write its rows live beside the code that runs them.
#pragma once

#include <span>
#include <string_view>

#include "storage/migrations.h"

namespace halm::search::notes {

inline constexpr std::string_view kNotesSchemaV2 = R"sql(
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  content TEXT,
  list TEXT,
  done INTEGER,
  due TEXT,
  remind_at TEXT,
  next_fire_at TEXT,
  snoozed_to TEXT,
  recurrence TEXT,
  source TEXT,
  pinned INTEGER,
  color TEXT,
  tags TEXT,
  attachments TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER,
  completed_at INTEGER,
  deleted_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_notes_list ON notes (list) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_notes_next_fire ON notes (next_fire_at)
  WHERE deleted_at IS NULL AND next_fire_at IS NOT NULL;
CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(body);
CREATE TRIGGER IF NOT EXISTS notes_fts_ai AFTER INSERT ON notes BEGIN
  INSERT INTO notes_fts (rowid, body) VALUES (NEW.rowid, NEW.body);
END;
CREATE TRIGGER IF NOT EXISTS notes_fts_ad AFTER DELETE ON notes BEGIN
  DELETE FROM notes_fts WHERE rowid = OLD.rowid;
END;
CREATE TRIGGER IF NOT EXISTS notes_fts_au AFTER UPDATE ON notes BEGIN
  DELETE FROM notes_fts WHERE rowid = OLD.rowid;
  INSERT INTO notes_fts (rowid, body) VALUES (NEW.rowid, NEW.body);
END;
)sql";

// The whole ladder, rung 1 included.
std::span<const storage::MigrationStep> notes_ladder();

}  // namespace halm::search::notes
