#include "storage/migrations.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/clock.h"
#include "common/try.h"
#include "storage/packs_schema.h"

namespace halm::storage {

namespace {

constexpr std::string_view kMetaLabel = "create meta table (Phase 0)";
constexpr std::string_view kMetaSql =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;";

// ---- photos, mail and docs: each keeps the same table of embedding models and
// the same queue of embedding jobs (with its own default kind) around its items.

constexpr std::string_view kEmbedModelTable = R"sql(
CREATE TABLE IF NOT EXISTS embed_model (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  dim INTEGER NOT NULL,
  added_at INTEGER NOT NULL,
  retired_at INTEGER
);
)sql";

constexpr std::string_view kEmbedJobsHead = R"sql(CREATE TABLE IF NOT EXISTS embed_jobs (
  id INTEGER PRIMARY KEY,
  entity_kind TEXT NOT NULL DEFAULT ')sql";
constexpr std::string_view kEmbedJobsTail = R"sql(',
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
// queue of `job_kind`, then what follows the queue (indexes, triggers).
std::string searchable_store_rung(std::string_view items, std::string_view job_kind, std::string_view after_jobs) {
  std::string out(kEmbedModelTable);
  out += items.substr(1);  // the raw literal's leading line feed
  out += kEmbedJobsHead;
  out += job_kind;
  out += kEmbedJobsTail;
  out += after_jobs.substr(1);
  return out;
}

// ---- photos

const std::string kPhotos2 = searchable_store_rung(R"sql(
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
)sql", "photo", R"sql(
CREATE INDEX IF NOT EXISTS idx_embed_jobs_entity ON embed_jobs (entity_kind, entity_id);
CREATE TRIGGER IF NOT EXISTS photos_soft_delete_drops_vec
AFTER UPDATE OF deleted_at ON photos
WHEN NEW.deleted_at IS NOT NULL AND OLD.deleted_at IS NULL
BEGIN
  DELETE FROM photo_vec WHERE rowid = NEW.id;
  DELETE FROM embed_jobs WHERE entity_kind = 'photo' AND entity_id = NEW.id AND status != 'done';
END;
)sql");

constexpr std::string_view kPhotos3 = R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_sortkey ON photos (COALESCE(exif_date, mtime) DESC) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_photos_relpath_nocase ON photos (relpath COLLATE NOCASE) WHERE deleted_at IS NULL;
)sql";

constexpr std::string_view kPhotos4 = "UPDATE photos SET thumb_path = NULL WHERE thumb_path = '__error__';";

// ---- mail

const std::string kMail2 = searchable_store_rung(R"sql(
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
)sql", "email", R"sql(
CREATE TRIGGER IF NOT EXISTS emails_soft_delete_cleanup
AFTER UPDATE OF deleted_at ON emails
WHEN NEW.deleted_at IS NOT NULL AND OLD.deleted_at IS NULL
BEGIN
  DELETE FROM email_vec WHERE rowid = NEW.id;
  DELETE FROM emails_fts WHERE rowid = NEW.id;
  DELETE FROM embed_jobs WHERE entity_kind = 'email' AND entity_id = NEW.id AND status != 'done';
END;
)sql");

constexpr std::string_view kMail3 = R"sql(
DROP TABLE IF EXISTS email_vec;
CREATE VIRTUAL TABLE email_vec USING vec0(embedding FLOAT[384]);
)sql";

// ---- docs

const std::string kDocs2 = searchable_store_rung(R"sql(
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
)sql", "doc_chunk", R"sql(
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
)sql");

constexpr std::string_view kDocs3 = R"sql(
DROP TABLE IF EXISTS doc_chunks_fts;
CREATE VIRTUAL TABLE doc_chunks_fts USING fts5(text);
)sql";

constexpr std::string_view kDocs4 = R"sql(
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

constexpr std::string_view kDocs5 = "ALTER TABLE doc_chunks ADD COLUMN context_blurb TEXT;";

// ---- index

constexpr std::string_view kIndex2 = R"sql(
CREATE TABLE IF NOT EXISTS watched_dirs (
  id INTEGER PRIMARY KEY,
  domain TEXT NOT NULL,
  abspath TEXT NOT NULL,
  label TEXT,
  added_at INTEGER NOT NULL,
  removed_at INTEGER,
  last_scanned INTEGER,
  UNIQUE (domain, abspath)
);
CREATE INDEX IF NOT EXISTS idx_watched_dirs_domain ON watched_dirs (domain) WHERE removed_at IS NULL;
)sql";

// ---- notes

constexpr std::string_view kNotes2 = R"sql(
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

// ---- agent-audit

constexpr std::string_view kAudit2 = R"sql(
CREATE TABLE IF NOT EXISTS agent_audit (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  agent_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  args_json TEXT NOT NULL,
  result_summary TEXT,
  duration_ms INTEGER,
  ok INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_ts ON agent_audit (ts);
CREATE INDEX IF NOT EXISTS idx_audit_agent_ts ON agent_audit (agent_id, ts);
CREATE INDEX IF NOT EXISTS idx_audit_tool ON agent_audit (tool);
)sql";

constexpr std::string_view kAudit3 = R"sql(
CREATE TABLE IF NOT EXISTS telemetry_samples (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  value_num REAL,
  value_json TEXT,
  labels_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_telemetry_name_ts ON telemetry_samples (name, ts);
CREATE INDEX IF NOT EXISTS idx_telemetry_ts ON telemetry_samples (ts);
CREATE INDEX IF NOT EXISTS idx_telemetry_kind_ts ON telemetry_samples (kind, ts);
)sql";

constexpr std::string_view kAudit4 = R"sql(
CREATE TABLE IF NOT EXISTS exception_events (
  id INTEGER PRIMARY KEY,
  signature_hash TEXT NOT NULL UNIQUE,
  class TEXT NOT NULL,
  message TEXT NOT NULL,
  first_stack TEXT,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  count INTEGER NOT NULL DEFAULT 1,
  build_sha TEXT,
  reported_to_outbox INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_exception_class_seen ON exception_events (class, last_seen);
CREATE INDEX IF NOT EXISTS idx_exception_unreported ON exception_events (reported_to_outbox, last_seen)
  WHERE reported_to_outbox = 0;
CREATE TABLE IF NOT EXISTS bug_report_outbox (
  id INTEGER PRIMARY KEY,
  payload_json TEXT NOT NULL,
  signature_hash TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  last_attempt_at INTEGER,
  next_retry_at INTEGER,
  created_at INTEGER NOT NULL,
  sent_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_outbox_status_retry ON bug_report_outbox (status, next_retry_at);
CREATE INDEX IF NOT EXISTS idx_outbox_created ON bug_report_outbox (created_at);
)sql";

constexpr std::string_view kAudit5 = R"sql(
DROP TABLE IF EXISTS photo_vec;
CREATE VIRTUAL TABLE photo_vec USING vec0(embedding FLOAT[384]);
)sql";

constexpr std::string_view kAudit6 = R"sql(
DROP TABLE IF EXISTS photo_vec;
CREATE VIRTUAL TABLE photo_vec USING vec0(embedding FLOAT[512]);
)sql";

const MigrationStep kPhotosLadder[] = {
    {1, kMetaLabel, kMetaSql},
    {2, "Phase 1: photos schema (photos, photo_tags, photo_vec, embed_jobs, embed_model)", kPhotos2},
    {3, "Phase 1.1: covering sort indexes — kill the temp B-tree on the grid sort", kPhotos3},
    {4, "Phase 1 HEIC: re-queue rows that failed tier1 decode so the new OS-codec path re-processes them", kPhotos4},
};
const MigrationStep kMailLadder[] = {
    {1, kMetaLabel, kMetaSql},
    {2, "Phase 8: emails + email_vec + FTS5 + embed_jobs + embed_model", kMail2},
    {3, "Phase 3b: email_vec to 384-d to match the global EMBED_DIM swap", kMail3},
};
const MigrationStep kDocsLadder[] = {
    {1, kMetaLabel, kMetaSql},
    {2, "Phase 5: doc_chunks + doc_chunks_fts + doc_vec + embed_jobs + embed_model", kDocs2},
    {3, "fix FTS5: drop external-content table, recreate as plain — DELETE/INSERT semantics work as written", kDocs3},
    {4, "real embeddings (BGE-small 384-d): drop + recreate doc_vec, requeue all chunks", kDocs4},
    {5, "contextual retrieval: add context_blurb column to doc_chunks", kDocs5},
};
const MigrationStep kIndexLadder[] = {
    {1, kMetaLabel, kMetaSql},
    {2, "Phase 1: watched_dirs", kIndex2},
};
const MigrationStep kNotesLadder[] = {
    {1, kMetaLabel, kMetaSql},
    {2, "Notes v1: notes + notes_fts + FTS sync triggers", kNotes2},
};
const MigrationStep kAuditLadder[] = {
    {1, kMetaLabel, kMetaSql},
    {2, "Phase 4: agent_audit", kAudit2},
    {3, "Phase 9: telemetry_samples", kAudit3},
    {4, "Phase 11: exception_events + bug_report_outbox", kAudit4},
    {5, "Phase 3b: photo_vec to 384-d (interim — superseded by v6)", kAudit5},
    {6, "Phase 3b: photo_vec to 512-d for CLIP ViT-B/32 image embeddings", kAudit6},
};

const MigrationStep kPacksLadder[] = {
    {1, kMetaLabel, kMetaSql},
    {2, "P2: packs + workspaces (docs/PLAN-per-pack-sqlite.md §1)", kPacksSchemaV2},
    {3, "P2b: workspaces.schema_version + workspaces.current_pack_id", kPacksSchemaV3},
    {4, "S1: workspaces.trail (the workspace-subject import/export trail)", kPacksSchemaV4},
    {5, "C1 (Option C, Lane 1a): packs CAS/tombstone/schema columns + pack_effects ledger", kPacksSchemaV5},
    {6,
     "S-A (Option C, Lane 2 / PR-2): workspaces.revision + lineage_floor + pack_effects FK ON UPDATE CASCADE ON "
     "DELETE RESTRICT",
     kPacksSchemaV6},
    {7, "row 6 (PR-1): pack_leases — the per-pack lease row the sealed door fences on (the fifth protected table)",
     kPacksSchemaV7},
};

}  // namespace

std::optional<std::uint32_t> parse_u32_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::span<const MigrationStep> ladder_for(Domain d) {
  switch (d) {
    case Domain::Photos: return kPhotosLadder;
    case Domain::Mail: return kMailLadder;
    case Domain::Docs: return kDocsLadder;
    case Domain::Index: return kIndexLadder;
    case Domain::Notes: return kNotesLadder;
    case Domain::AgentAudit: return kAuditLadder;
    case Domain::Packs: return kPacksLadder;
  }
  return {};
}

StorageResult<void> migrate(sql::Db& db, Domain d) { return migrate_with(db, ladder_for(d)); }

StorageResult<void> migrate_with(sql::Db& db, std::span<const MigrationStep> ladder) {
  HALM_TRY_VOID(db.exec(kMetaSql));
  std::uint32_t current = 0;
  {
    auto v = HALM_TRY(db.query_text("SELECT value FROM meta WHERE key = 'schema_version'"));
    if (v) {
      // A stamp that is not a rung number must not read as 0: replaying the
      // ladder from rung 1 would drop and recreate tables that hold data.
      auto n = parse_u32_decimal(*v);
      if (!n) return std::unexpected(StorageError::internal("meta.schema_version is not a rung number: " + *v));
      current = *n;
    }
  }
  if (ladder.empty() || current >= ladder.back().version) return {};
  for (const MigrationStep& step : ladder) {
    if (step.version <= current) continue;
    // The rung and its stamp commit together; any failure leaves neither.
    HALM_TRY_VOID(sql::with_transaction(
        db,
        [&]() -> StorageResult<void> {
          if (auto r = db.exec(step.sql); !r)
            return std::unexpected(
                StorageError::migration(step.version, fmt::format("{}: {}", step.label, r.error().message)));
          HALM_TRY_VOID(db.execute("INSERT OR REPLACE INTO meta(key, value) VALUES ('schema_version', ?1)",
                                        std::to_string(step.version)));
          HALM_TRY_VOID(db.execute("INSERT OR REPLACE INTO meta(key, value) VALUES ('migrated_at', ?1)",
                                        std::to_string(clock::now_ms())));
          return {};
        },
        [](std::string_view, const sql::Error& e) { return StorageError(e); }, "BEGIN"));
  }
  return {};
}

}  // namespace halm::storage
