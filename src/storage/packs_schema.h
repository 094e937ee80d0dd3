// The packs store's schema: the rungs of its migration ladder, append-only (a
// shipped rung is never edited; a change of shape is a new rung). A pack body
// (`content`) is opaque text: nothing here indexes or queries into it. The
// statements that read and write rows live beside the code that runs them.
#pragma once

#include <string_view>

namespace halm::storage {

// ws_id is the first column of both tables because the seal reads column 0 of a changed row as its
// workspace, and open_packs_store refuses a protected table shaped otherwise. New columns
// therefore have to go at the end.
inline constexpr std::string_view kPacksSchemaV2 = R"sql(CREATE TABLE IF NOT EXISTS packs (
  ws_id       TEXT    NOT NULL,
  pack_id     TEXT    NOT NULL,
  canvas_type TEXT    NOT NULL,
  title       TEXT    NOT NULL,
  updated_at  INTEGER NOT NULL,
  save_seq    INTEGER NOT NULL,
  content     TEXT    NOT NULL,
  PRIMARY KEY (ws_id, pack_id)
);
CREATE INDEX IF NOT EXISTS packs_by_ws ON packs (ws_id, updated_at);
CREATE TABLE IF NOT EXISTS workspaces (
  ws_id         TEXT    PRIMARY KEY,
  title         TEXT    NOT NULL,
  canvas_type   TEXT    NOT NULL,
  item_order    TEXT    NOT NULL,
  context_files TEXT    NOT NULL,
  files         TEXT    NOT NULL,
  save_seq      INTEGER NOT NULL,
  saved_at      INTEGER NOT NULL,
  updated_at    INTEGER NOT NULL
);)sql";

// SQLite adds a NOT NULL column to an existing table only with a non-null default, so rows written
// before this rung read as version 0 and an empty current pack.
inline constexpr std::string_view kPacksSchemaV3 = R"sql(ALTER TABLE workspaces ADD COLUMN schema_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE workspaces ADD COLUMN current_pack_id TEXT NOT NULL DEFAULT '';)sql";

inline constexpr std::string_view kPacksSchemaV4 = R"sql(ALTER TABLE workspaces ADD COLUMN trail TEXT NOT NULL DEFAULT '';)sql";

// Packs stored before this rung get revision 0, while a ledger row needs a revision of at least 1.
// A pack's ledger holds one row per effect_id and also one per (owner_run_id, op_id,
// plan_version), so either kind of duplicate fails the insert. With foreign keys on, the pack row
// must exist before its ledger row.
inline constexpr std::string_view kPacksSchemaV5 = R"sql(ALTER TABLE packs ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packs ADD COLUMN last_effect_id TEXT;
ALTER TABLE packs ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packs ADD COLUMN min_reader_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packs ADD COLUMN schema_version INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS pack_effects (
  ws_id         TEXT    NOT NULL,
  pack_id       TEXT    NOT NULL,
  effect_id     TEXT    NOT NULL,
  owner_run_id  TEXT    NOT NULL,
  op_id         TEXT    NOT NULL,
  plan_version  INTEGER NOT NULL CHECK (plan_version >= 0),
  revision      INTEGER NOT NULL CHECK (revision > 0),
  mutation_hash TEXT    NOT NULL,
  superseded    INTEGER NOT NULL DEFAULT 0 CHECK (superseded IN (0, 1)),
  created_ms    INTEGER NOT NULL,
  PRIMARY KEY (ws_id, pack_id, effect_id),
  UNIQUE (ws_id, pack_id, owner_run_id, op_id, plan_version),
  FOREIGN KEY (ws_id, pack_id) REFERENCES packs (ws_id, pack_id)
);
CREATE INDEX IF NOT EXISTS pack_effects_slot_lookup
  ON pack_effects (ws_id, pack_id, owner_run_id, op_id, plan_version);)sql";

// The new foreign key lets a change of a pack's key carry its ledger rows along, and blocks
// deleting a pack while ledger rows still name it, so those rows must go first. The copy runs
// before the old table is dropped. Dropping it also drops its index, which is why the index is
// created again after the rename.
inline constexpr std::string_view kPacksSchemaV6 = R"sql(ALTER TABLE workspaces ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS lineage_floor (
  ws_id   TEXT    NOT NULL,
  pack_id TEXT    NOT NULL,
  floor   INTEGER NOT NULL CHECK (floor >= 0),
  PRIMARY KEY (ws_id, pack_id)
);
-- SQLite cannot alter a foreign key, so the ledger is rebuilt with its actions.
CREATE TABLE pack_effects_v6 (
  ws_id         TEXT    NOT NULL,
  pack_id       TEXT    NOT NULL,
  effect_id     TEXT    NOT NULL,
  owner_run_id  TEXT    NOT NULL,
  op_id         TEXT    NOT NULL,
  plan_version  INTEGER NOT NULL CHECK (plan_version >= 0),
  revision      INTEGER NOT NULL CHECK (revision > 0),
  mutation_hash TEXT    NOT NULL,
  superseded    INTEGER NOT NULL DEFAULT 0 CHECK (superseded IN (0, 1)),
  created_ms    INTEGER NOT NULL,
  PRIMARY KEY (ws_id, pack_id, effect_id),
  UNIQUE (ws_id, pack_id, owner_run_id, op_id, plan_version),
  FOREIGN KEY (ws_id, pack_id) REFERENCES packs (ws_id, pack_id)
    ON UPDATE CASCADE ON DELETE RESTRICT
);
INSERT INTO pack_effects_v6
  SELECT ws_id, pack_id, effect_id, owner_run_id, op_id, plan_version, revision,
         mutation_hash, superseded, created_ms
  FROM pack_effects;
DROP TABLE pack_effects;
ALTER TABLE pack_effects_v6 RENAME TO pack_effects;
CREATE INDEX IF NOT EXISTS pack_effects_slot_lookup
  ON pack_effects (ws_id, pack_id, owner_run_id, op_id, plan_version);)sql";

// target_id and pack_id are each unique on their own, so a target holds at most one lease and a
// pack is leased at most once, across all workspaces. run_id and instance_id may be null; the
// fencing token may be 0 but not negative.
inline constexpr std::string_view kPacksSchemaV7 = R"sql(CREATE TABLE IF NOT EXISTS pack_leases (
  ws_id          TEXT    NOT NULL,
  pack_id        TEXT    NOT NULL UNIQUE,
  target_id      TEXT    NOT NULL PRIMARY KEY,
  run_id         TEXT,
  instance_id    TEXT,
  fencing_token  INTEGER NOT NULL CHECK (fencing_token >= 0),
  acquired_at_ms INTEGER NOT NULL,
  expires_at_ms  INTEGER NOT NULL
);)sql";

}  // namespace halm::storage
