// The photos store's schema: the rungs of its migration ladder, append-only (a
// shipped rung is never edited; a change of shape is a new rung). The
// statements that read and write its rows live beside the code that runs them.
#pragma once

#include <span>
#include <string_view>

#include "storage/migrations.h"

namespace halm::photos {

// Rung 2 is the searchable store's embedding tables around these two parts.
inline constexpr std::string_view kPhotosSchemaV2Items = R"sql(
CREATE TABLE IF NOT EXISTS photos (
  id INTEGER PRIMARY KEY,
  watched_dir TEXT NOT NULL,
  relpath TEXT NOT NULL,
  abspath TEXT NOT NULL,
  mtime INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  width INTEGER,
  height INTEGER,
  exif_date INTEGER,
  phash BLOB,
  thumb_path TEXT,
  added_at INTEGER NOT NULL,
  deleted_at INTEGER,
  UNIQUE (watched_dir, relpath)
);
CREATE INDEX IF NOT EXISTS idx_photos_exif_date ON photos (exif_date) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_mtime ON photos (mtime) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_phash ON photos (phash) WHERE deleted_at IS NULL;
CREATE TABLE IF NOT EXISTS photo_tags (
  photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  tag TEXT NOT NULL,
  source TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (photo_id, tag, source)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_photo_tags_tag ON photo_tags (tag);
CREATE VIRTUAL TABLE IF NOT EXISTS photo_vec USING vec0(embedding FLOAT[512]);
)sql";
inline constexpr std::string_view kPhotosSchemaV2AfterJobs = R"sql(
CREATE INDEX IF NOT EXISTS idx_embed_jobs_entity ON embed_jobs (entity_kind, entity_id);
CREATE TRIGGER IF NOT EXISTS photos_soft_delete_drops_vec
AFTER UPDATE OF deleted_at ON photos
WHEN NEW.deleted_at IS NOT NULL AND OLD.deleted_at IS NULL
BEGIN
  DELETE FROM photo_vec WHERE rowid = NEW.id;
  DELETE FROM embed_jobs WHERE entity_kind = 'photo' AND entity_id = NEW.id AND status != 'done';
END;
)sql";

inline constexpr std::string_view kPhotosSchemaV3 = R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_sortkey ON photos (COALESCE(exif_date, mtime) DESC) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_relpath_nocase ON photos (relpath COLLATE NOCASE) WHERE deleted_at IS NULL;
)sql";

inline constexpr std::string_view kPhotosSchemaV4 = "UPDATE photos SET thumb_path = NULL WHERE thumb_path = '__error__';";

// The whole ladder, rung 1 included.
std::span<const storage::MigrationStep> photos_ladder();

}  // namespace halm::photos
