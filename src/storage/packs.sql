-- packs.sqlite3: workspaces and their packs.
--
-- Each section below opens with a header line naming it; the schema sections
-- are the rungs of the packs migration ladder (append-only: a shipped rung is
-- never edited, a change of shape is a new section), the rest are named
-- statements. Parameters are positional. A pack body (`content`) is opaque
-- text: nothing here indexes or queries into it.

-- @stmt schema
CREATE TABLE IF NOT EXISTS packs (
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
);

-- @stmt schema_v3
ALTER TABLE workspaces ADD COLUMN schema_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE workspaces ADD COLUMN current_pack_id TEXT NOT NULL DEFAULT '';

-- @stmt schema_v4
ALTER TABLE workspaces ADD COLUMN trail TEXT NOT NULL DEFAULT '';

-- @stmt schema_v5
ALTER TABLE packs ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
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
  ON pack_effects (ws_id, pack_id, owner_run_id, op_id, plan_version);

-- @stmt schema_v6
ALTER TABLE workspaces ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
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
  ON pack_effects (ws_id, pack_id, owner_run_id, op_id, plan_version);

-- @stmt schema_v7
CREATE TABLE IF NOT EXISTS pack_leases (
  ws_id          TEXT    NOT NULL,
  pack_id        TEXT    NOT NULL UNIQUE,
  target_id      TEXT    NOT NULL PRIMARY KEY,
  run_id         TEXT,
  instance_id    TEXT,
  fencing_token  INTEGER NOT NULL CHECK (fencing_token >= 0),
  acquired_at_ms INTEGER NOT NULL,
  expires_at_ms  INTEGER NOT NULL
);

-- @stmt upsert_pack
INSERT INTO packs (ws_id, pack_id, canvas_type, title, updated_at, save_seq, content)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(ws_id, pack_id) DO UPDATE SET
  canvas_type = excluded.canvas_type,
  title       = excluded.title,
  updated_at  = excluded.updated_at,
  save_seq    = excluded.save_seq,
  content     = excluded.content
-- The revision, tombstone and floor columns are left as they are on update and
-- take their defaults on insert: this statement predates them and writes only
-- the body and its description. Writes that move a revision go through the
-- commit door instead, which owns those columns.

-- @stmt move_pack
UPDATE packs SET ws_id = ?, pack_id = ?, save_seq = ?
WHERE ws_id = ? AND pack_id = ?

-- @stmt move_pack_with_body
UPDATE packs SET ws_id = ?, pack_id = ?, save_seq = ?,
  title = ?, canvas_type = ?, updated_at = ?, content = ?
WHERE ws_id = ? AND pack_id = ?

-- @stmt delete_pack
DELETE FROM packs WHERE ws_id = ? AND pack_id = ?

-- @stmt delete_workspace_packs
DELETE FROM packs WHERE ws_id = ?

-- @stmt upsert_workspace
INSERT INTO workspaces (ws_id, title, canvas_type, item_order, context_files, files,
  save_seq, saved_at, updated_at, schema_version, current_pack_id, trail)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(ws_id) DO UPDATE SET
  title           = excluded.title,
  canvas_type     = excluded.canvas_type,
  item_order      = excluded.item_order,
  context_files   = excluded.context_files,
  files           = excluded.files,
  save_seq        = excluded.save_seq,
  saved_at        = excluded.saved_at,
  updated_at      = excluded.updated_at,
  schema_version  = excluded.schema_version,
  current_pack_id = excluded.current_pack_id,
  trail           = excluded.trail

-- @stmt delete_workspace_row
DELETE FROM workspaces WHERE ws_id = ?

-- @stmt select_all_packs
SELECT ws_id, pack_id, canvas_type, title, updated_at, save_seq, content, revision, deleted
FROM packs

-- @stmt select_workspaces
SELECT ws_id, title, canvas_type, item_order, context_files, files, save_seq, saved_at,
  updated_at, schema_version, current_pack_id, trail, revision
FROM workspaces

-- @stmt select_workspace_packs
SELECT ws_id, pack_id, canvas_type, title, updated_at, save_seq, content, revision, deleted
FROM packs WHERE ws_id = ?

-- @stmt select_workspace_row
SELECT ws_id, title, canvas_type, item_order, context_files, files, save_seq, saved_at,
  updated_at, schema_version, current_pack_id, trail, revision
FROM workspaces WHERE ws_id = ?

-- @stmt locate_pack
-- Where a pack lives now, by its physical id. A tombstone is not a location.
-- pack_id is not unique across workspaces, so this can yield several rows.
SELECT ws_id FROM packs WHERE pack_id = ? AND deleted = 0

-- @stmt select_held_leases
-- Leases currently held in one workspace; a vacated row has no run_id.
SELECT ws_id, pack_id, run_id, instance_id, fencing_token, acquired_at_ms, expires_at_ms
FROM pack_leases WHERE ws_id = ? AND run_id IS NOT NULL
ORDER BY pack_id

-- @stmt probe_pack_row
-- Existence and freshness of one live row without reading its body.
SELECT updated_at, save_seq FROM packs WHERE ws_id = ? AND pack_id = ? AND deleted = 0
