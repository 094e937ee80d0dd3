/*
 * Decides whether a write to a pack may go ahead and applies it inside one packs transaction. The
 * request's own values are checked first; then the stored row and lease are read once and judged
 * in a fixed order: lease fence, stored values, effect ledger, mode and expected revision, schema
 * floors, next revision and save sequence. The pack row and the ledger are written after those
 * checks, and pack_commit commits an applied outcome and rolls back the others. Workspace records
 * have their own compare-and-set path here, which shares the revision allocation with pack writes.
 */
#include "storage/packs_internal.h"

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/hash.h"
#include "storage/effect_id.h"

namespace halm::storage {

// ---- the statements of this file

namespace {

// A pack's state as the doors read it (the struct is the store's own, in
// packs_internal.h; the ledger and lease rows are declared in pack_records.h).
const sql::RowSpec<PackState>& pack_state_columns() {
  // The select list and the row reader both come from this one spec, so a column added here
  // reaches the query and the read together.
  static const auto spec = sql::RowSpec<PackState>()
                               .col("revision", &PackState::revision)
                               .col("deleted", &PackState::deleted)
                               .col("content", &PackState::content)
                               .col("save_seq", &PackState::save_seq)
                               .col("last_effect_id", &PackState::last_effect_id)
                               .col("title", &PackState::title)
                               .col("canvas_type", &PackState::canvas_type)
                               .col("updated_at", &PackState::updated_at)
                               .col("schema_version", &PackState::schema_version)
                               .col("min_reader_version", &PackState::min_reader_version);
  return spec;
}

// Tombstoned rows are selected too, because mode_check has to tell a deleted pack (Gone) from one
// that has no row (Missing).
const std::string& pack_state_sql() {
  static const std::string text =
      "SELECT " + pack_state_columns().select_list() + " FROM packs WHERE ws_id = ?1 AND pack_id = ?2";
  return text;
}
const std::string& lease_by_target_sql() {
  static const std::string text =
      "SELECT " + lease_row_columns().select_list() + " FROM pack_leases WHERE target_id = ?1";
  return text;
}
const std::string& effect_by_id_sql() {
  static const std::string text = "SELECT " + effect_hit_row_columns().select_list() +
                                   " FROM pack_effects WHERE ws_id = ?1 AND pack_id = ?2 AND effect_id = ?3";
  return text;
}
const std::string& slot_rows_sql() {
  static const std::string text = "SELECT " + effect_slot_row_columns().select_list() +
                                   " FROM pack_effects WHERE ws_id = ?1 AND pack_id = ?2 AND owner_run_id = ?3 AND "
                                   "op_id = ?4";
  return text;
}

constexpr std::string_view kWorkspaceRevision = "SELECT revision FROM workspaces WHERE ws_id = ?1";
// Answered from the key's index alone, without a visit to the row.
constexpr std::string_view kWorkspaceExists = "SELECT 1 FROM workspaces WHERE ws_id = ?1";
// Floors live in a table apart from packs, so a key can have one even when it has no pack row.
constexpr std::string_view kLineageFloor = "SELECT floor FROM lineage_floor WHERE ws_id = ?1 AND pack_id = ?2";
// The max keeps a floor from going down: raising a stored 9 to 5 leaves 9, raising it to 12 gives
// 12.
constexpr std::string_view kRaiseFloor =
    "INSERT INTO lineage_floor (ws_id, pack_id, floor) VALUES (?1, ?2, ?3) ON CONFLICT(ws_id, pack_id) DO UPDATE "
    "SET floor = max(floor, excluded.floor)";
// An aggregate without GROUP BY yields one row even when nothing matches, and COALESCE turns its
// nulls into 0 for a workspace with no live packs.
constexpr std::string_view kLiveMax =
    "SELECT COALESCE(MAX(revision), 0), COALESCE(MAX(save_seq), 0) FROM packs WHERE ws_id = ?1 AND deleted = 0";
// Besides choosing the orphans, the WHERE clause keeps SQLite from reading ON CONFLICT as a join
// constraint of the SELECT.
constexpr std::string_view kFloorOrphanKeys =
    "INSERT INTO lineage_floor (ws_id, pack_id, floor) SELECT ws_id, pack_id, revision FROM packs WHERE ws_id NOT "
    "IN (SELECT ws_id FROM workspaces) ON CONFLICT(ws_id, pack_id) DO UPDATE SET floor = max(floor, "
    "excluded.floor)";
constexpr std::string_view kDeleteOrphanLedger =
    "DELETE FROM pack_effects WHERE ws_id NOT IN (SELECT ws_id FROM workspaces)";
// The statement compares no revisions itself; write_workspace_record must have matched the
// expected one earlier in the same transaction, or a newer record would be overwritten.
constexpr std::string_view kUpsertWorkspace =
    "INSERT INTO workspaces (ws_id, title, canvas_type, item_order, context_files, files, save_seq, saved_at, "
    "updated_at, schema_version, current_pack_id, trail, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13) ON CONFLICT(ws_id) DO UPDATE SET title = excluded.title, canvas_type = "
    "excluded.canvas_type, item_order = excluded.item_order, context_files = excluded.context_files, files = "
    "excluded.files, save_seq = excluded.save_seq, saved_at = excluded.saved_at, updated_at = "
    "excluded.updated_at, schema_version = excluded.schema_version, current_pack_id = excluded.current_pack_id, "
    "trail = excluded.trail, revision = excluded.revision";
constexpr std::string_view kInsertPack =
    "INSERT INTO packs (ws_id, pack_id, canvas_type, title, updated_at, save_seq, content, revision, "
    "last_effect_id, deleted, min_reader_version, schema_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "0, ?10, ?11)";
// Update and resurrect: the row takes the new body and is live.
constexpr std::string_view kRewritePack =
    "UPDATE packs SET canvas_type = ?3, title = ?4, updated_at = ?5, save_seq = ?6, content = ?7, revision = "
    "?8, last_effect_id = ?9, deleted = 0, min_reader_version = ?10, schema_version = ?11 WHERE ws_id = ?1 "
    "AND pack_id = ?2";
// The body stays as it was.
constexpr std::string_view kTombstonePack =
    "UPDATE packs SET canvas_type = ?3, title = ?4, updated_at = ?5, save_seq = ?6, revision = ?7, "
    "last_effect_id = ?8, deleted = 1, min_reader_version = ?9, schema_version = ?10 WHERE ws_id = ?1 AND "
    "pack_id = ?2";
// The strict comparison leaves a row of the same plan version alone; ledger_check deals with that
// case before the write.
constexpr std::string_view kSupersedeOlderPlans =
    "UPDATE pack_effects SET superseded = 1 WHERE ws_id = ?1 AND pack_id = ?2 AND owner_run_id = ?3 AND op_id "
    "= ?4 AND plan_version < ?5";
constexpr std::string_view kInsertEffect =
    "INSERT INTO pack_effects (ws_id, pack_id, effect_id, owner_run_id, op_id, plan_version, revision, "
    "mutation_hash, superseded, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)";

}  // namespace

namespace {

StorageError invariant(std::string detail) { return StorageError::internal(std::move(detail)); }

// Most significant byte first, whatever the machine: 258 becomes 00 00 01 02.
void append_u32be(std::string& buf, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) buf.push_back(static_cast<char>((n >> shift) & 0xff));
}

// The leading tag byte keeps an absent value apart from a present 0: absent is a single zero byte,
// while 0 is 01 followed by eight zero bytes.
void append_optional_i64(std::string& buf, const std::optional<std::int64_t>& v) {
  if (!v) {
    buf.push_back('\0');
    return;
  }
  buf.push_back('\x01');
  auto u = static_cast<std::uint64_t>(*v);
  for (int shift = 56; shift >= 0; shift -= 8) buf.push_back(static_cast<char>((u >> shift) & 0xff));
}

// These words go into the stored mutation hashes. Changing one would make a repeat of an already
// recorded effect come back as EffectPayloadMismatch.
std::string_view hashed_mode_word(ModeKind k) {
  switch (k) {
    case ModeKind::Update: return "update";
    case ModeKind::CreateAbsent: return "createAbsent";
    case ModeKind::Resurrect: return "resurrect";
    case ModeKind::Tombstone: return "tombstone";
  }
  return "update";
}

// Arguments are passed in the order of the statement's numbered parameters, and the statement
// comes back bound but not yet stepped.
template <class... A>
StorageResult<sql::Stmt> prepared(PacksTxn& tx, std::string_view text, const A&... args) {
  auto st = HALM_TRY(tx.prepare(text));
  HALM_TRY_VOID(st.bind_all(args...));
  return st;
}

// The lease fence of a write, judged against the lease row in the same transaction.
std::optional<PackRefusal> fence_check(const std::optional<PackLeaseRow>& row, const std::optional<LeaseFence>& claim,
                                       std::string_view ws_id) {
  // A row without a run_id counts as free. A write without a claim then passes, but one that still
  // carries a claim is stale, since the lease it names is no longer held.
  if (!row || !row->run_id) {
    if (claim) return PackRefusal::LeaseStale;
    return std::nullopt;
  }
  // The row is held; its expiry is not compared: a lapsed holder still passes
  // until the lease is taken over or released.
  if (!claim) return PackRefusal::LeaseHeld;
  // With the lease held by run A under token 7, a claim by run B answers LeaseHeld, A with token 6
  // answers LeaseStale, and A with token 7 goes on to the workspace comparison.
  if (claim->run_id != *row->run_id) return PackRefusal::LeaseHeld;
  if (claim->fencing_token != row->fencing_token) return PackRefusal::LeaseStale;
  if (row->ws_id != ws_id) return PackRefusal::LeaseWorkspaceMismatch;
  return std::nullopt;
}

}  // namespace

// The effect id is derived from the run, the operation and the plan version written as "v3" for 3.
// commit_request_check derives it again in the same way, so the two must change together.
EffectStamp make_effect_stamp(const PackCommitEffectWire& e) {
  EffectStamp s;
  s.owner_run_id = e.owner_run_id;
  s.op_id = e.op_id;
  s.plan_version = e.plan_version;
  s.effect_id = effect_id(e.owner_run_id, e.op_id, "v" + std::to_string(e.plan_version));
  return s;
}

// ---- primitives

StorageResult<std::optional<PackState>> read_pack_state(PacksTxn& tx, std::string_view ws_id,
                                                        std::string_view pack_id) {
  auto st = HALM_TRY(prepared(tx, pack_state_sql(), ws_id, pack_id));
  if (!HALM_TRY(st.step())) return std::optional<PackState>();
  return std::optional<PackState>(HALM_TRY(pack_state_columns().read(st)));
}

StorageResult<std::optional<PackLeaseRow>> read_lease_row(PacksTxn& tx, std::string_view pack_id) {
  // The lease key holds the pack id but no workspace, so the row found may have been taken for
  // another workspace. That is why fence_check compares ws_id as well.
  std::string target = "pack:" + std::string(pack_id);
  auto st = HALM_TRY(prepared(tx, lease_by_target_sql(), target));
  if (!HALM_TRY(st.step())) return std::optional<PackLeaseRow>();
  return std::optional<PackLeaseRow>(HALM_TRY(lease_row_columns().read(st)));
}

StorageResult<std::optional<std::int64_t>> read_workspace_revision(PacksTxn& tx, std::string_view ws_id) {
  auto st = HALM_TRY(prepared(tx, kWorkspaceRevision, ws_id));
  if (!HALM_TRY(st.step())) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(HALM_TRY(st.col_i64(0)));
}

StorageResult<bool> workspace_exists(PacksTxn& tx, std::string_view ws_id) {
  auto st = HALM_TRY(prepared(tx, kWorkspaceExists, ws_id));
  return HALM_TRY(st.step());
}

// The new revision is one above the larger of the base and the key's stored floor: base 4 with
// floor 9 gives 10, base 4 without a floor gives 5. A missing, zero or negative floor counts as 0.
// Nothing is reserved by the call; the number takes effect when the caller writes it in the same
// transaction.
StorageResult<std::variant<std::int64_t, PackRefusal>> allocate_revision(PacksTxn& tx, std::string_view ws_id,
                                                                         std::string_view pack_id,
                                                                         std::int64_t base) {
  using R = std::variant<std::int64_t, PackRefusal>;
  auto st = HALM_TRY(prepared(tx, kLineageFloor, ws_id, pack_id));
  std::int64_t floor = 0;
  if (HALM_TRY(st.step())) floor = HALM_TRY(st.col_i64(0));
  if (floor < 1) floor = 0;
  std::int64_t m = std::max(base, floor);
  // Tested before the addition, because adding 1 to the largest signed value is undefined
  // behaviour.
  if (m == kI64Max) return R(PackRefusal::RevisionExhausted);
  return R(m + 1);
}

// The workspace's own floor is kept under an empty pack id, the same key write_workspace_record
// passes to allocate_revision. pack_commit refuses an empty pack id, so its packs do not share
// that floor.
StorageResult<std::int64_t> raise_workspace_floor(PacksTxn& tx, std::string_view ws_id, std::int64_t floor) {
  return tx.execute(kRaiseFloor, ws_id, std::string_view(""), floor);
}

// Answers the highest revision and the highest save sequence among live packs. The two are taken
// separately and may come from different rows; tombstones are left out.
StorageResult<std::pair<std::int64_t, std::int64_t>> live_max_probe(PacksTxn& tx, std::string_view ws_id) {
  auto st = HALM_TRY(prepared(tx, kLiveMax, ws_id));
  if (!HALM_TRY(st.step())) return std::pair<std::int64_t, std::int64_t>{0, 0};
  std::int64_t rev = HALM_TRY(st.col_i64(0));
  std::int64_t seq = HALM_TRY(st.col_i64(1));
  return std::pair{rev, seq};
}

// First the revision of each pack whose workspace is gone is kept as a floor, so a later write
// under the same key is numbered above it. The ledger rows go after that. The pack rows themselves
// are not touched, and the count answered is that of the ledger delete.
StorageResult<std::int64_t> purge_orphan_ledger(PacksTxn& tx) {
  HALM_TRY(tx.execute(kFloorOrphanKeys));
  return tx.execute(kDeleteOrphanLedger);
}

// A compare-and-set on the workspace revision. An existing record needs a matching expected_rev,
// and a new one must come without any. With 4 stored, expecting 4 writes 5 when no floor is
// higher, expecting 3 answers a conflict that carries 4, and expecting nothing answers
// AlreadyExists.
StorageResult<RecordWriteOutcome> write_workspace_record(PacksTxn& tx, const PackEnvelopeRecord& rec) {
  const WorkspaceRow& row = rec.row;
  auto current = HALM_TRY(read_workspace_revision(tx, row.ws_id));
  std::int64_t base = 0;
  if (current) {
    if (!rec.expected_rev) return RecordWriteOutcome(PackRefusal::AlreadyExists);
    if (*rec.expected_rev != *current) return RecordWriteOutcome(RecordConflict{*current});
    base = *current;
  } else if (rec.expected_rev) {
    return RecordWriteOutcome(PackRefusal::Missing);
  }
  // A new record starts from base 0 but still respects the workspace floor: with a floor of 12 it
  // gets revision 13, not 1.
  auto next = HALM_TRY(allocate_revision(tx, row.ws_id, "", base));
  if (auto* why = std::get_if<PackRefusal>(&next)) return RecordWriteOutcome(*why);
  std::int64_t rev = std::get<std::int64_t>(next);
  HALM_TRY(tx.execute(kUpsertWorkspace, row.ws_id, row.title, row.canvas_type, row.item_order, row.context_files,
                      row.files, row.save_seq, row.saved_at, row.updated_at, row.schema_version, row.current_pack_id,
                      row.trail, rev));
  return RecordWriteOutcome(RecordWritten{rev});
}

// None means the record was written and its new revision was added to records. An outcome means it
// was refused or in conflict, and records is left as it was.
StorageResult<std::optional<PackEnvelopeOutcome>> write_door_record(PacksTxn& tx, const PackEnvelopeRecord& rec,
                                                                    std::vector<WorkspaceRevision>& records) {
  using O = PackEnvelopeOutcome;
  auto w = HALM_TRY(write_workspace_record(tx, rec));
  if (auto* why = std::get_if<PackRefusal>(&w)) return std::optional<O>(O::refused(std::nullopt, *why));
  if (auto* c = std::get_if<RecordConflict>(&w)) return std::optional<O>(O::conflict(std::nullopt, c->current));
  records.push_back({rec.row.ws_id, std::get<RecordWritten>(w).revision});
  return std::optional<O>();
}

// The state is taken by value so that its texts can be moved out. Callers that still need their
// row pass a copy, as snapshot_of and replayed do.
PackSnapshot pack_snapshot(std::string_view ws_id, std::string_view pack_id, PackState st) {
  PackSnapshot s;
  s.ws_id = ws_id;
  s.pack_id = pack_id;
  s.revision = st.revision;
  s.deleted = st.is_deleted();
  s.content = std::move(st.content);
  s.title = std::move(st.title);
  s.canvas_type = std::move(st.canvas_type);
  s.updated_at = st.updated_at;
  s.save_seq = st.save_seq;
  s.last_effect_id = std::move(st.last_effect_id);
  s.schema_version = st.schema_version;
  s.min_reader_version = st.min_reader_version;
  return s;
}

// The tag tells an absent text from an empty one, and the length keeps neighbours apart: title
// "ab" with canvas type "c" would otherwise give the same bytes as "a" with "bc".
void append_optional_bytes(std::string& buf, const std::optional<std::string>& v) {
  if (!v) {
    buf.push_back('\0');
    return;
  }
  buf.push_back('\x01');
  append_u32be(buf, static_cast<std::uint32_t>(v->size()));
  buf += *v;
}

// Covers what the write would change: mode, content, metadata and schema deltas. The expected
// revision, next_seq, writer version and lease are left out, so a retry that differs in those
// alone still matches its ledger row. The hashes are stored, so the order and encoding of the
// fields must stay as they are.
std::string mutation_hash(const PackCommitRequest& req) {
  // 21 is the length of the text without its terminator; the zero byte that ends the prefix is
  // added by the next statement.
  std::string buf("packstore-mutation-v1", 21);
  buf.push_back('\0');
  std::string_view word = hashed_mode_word(req.mode.kind);
  append_u32be(buf, static_cast<std::uint32_t>(word.size()));
  buf += word;
  append_optional_bytes(buf, req.content);
  append_optional_bytes(buf, req.meta_delta.title);
  append_optional_bytes(buf, req.meta_delta.canvas_type);
  append_optional_i64(buf, req.meta_delta.updated_at);
  append_optional_i64(buf, req.schema_delta.schema_version);
  append_optional_i64(buf, req.schema_delta.min_reader_version);
  buf.push_back(req.mode.kind == ModeKind::Tombstone ? '\x01' : '\0');
  return hash::sha256_hex(buf);
}

// ---- commit

namespace {

// The stored state a commit is judged against, read once at its start.
struct Stored {
  // None when there is no row. A tombstone is a row, so it is present here with deleted set.
  std::optional<PackState> pack;
  std::optional<PackLeaseRow> lease;
};

std::optional<PackSnapshot> snapshot_of(const PackCommitRequest& req, const Stored& s) {
  if (!s.pack) return std::nullopt;
  return pack_snapshot(req.ws_id, req.pack_id, *s.pack);
}

// A row whose own values are out of range is refused before anything else
// looks at it.
std::optional<PackRefusal> stored_values_check(const std::optional<PackState>& st) {
  if (!st) return std::nullopt;
  if (st->revision < 0 || st->save_seq < 0) return PackRefusal::InvalidRevision;
  if (st->schema_version < 0 || st->min_reader_version < 0) return PackRefusal::InvalidSchemaState;
  if (st->deleted != 0 && st->deleted != 1) return PackRefusal::Invalid;
  return std::nullopt;
}

// A replay answers with the row as it stands; the ledger never holds a row
// for a pack that is not there.
template <class Replay>
StorageResult<PackCommitOutcome> replayed(const PackCommitRequest& req, const Stored& s, std::int64_t rev) {
  if (!s.pack) return std::unexpected(invariant("ledger row without a durable pack row"));
  return Replay{rev, pack_snapshot(req.ws_id, req.pack_id, *s.pack)};
}

// What the effect ledger already knows of this effect and its slot: a replay
// of it, a newer plan version, or another effect in its slot. None when the
// write may go ahead.
StorageResult<std::optional<PackCommitOutcome>> ledger_check(PacksTxn& tx, const PackCommitRequest& req,
                                                             const EffectStamp& stamp, std::string_view hash,
                                                             const Stored& s) {
  using O = std::optional<PackCommitOutcome>;
  // Superseded answers report this revision, the row's present one, and not the revision the old
  // effect once produced.
  const std::int64_t current = s.pack ? s.pack->revision : 0;
  auto by_id = HALM_TRY(prepared(tx, effect_by_id_sql(), req.ws_id, req.pack_id, stamp.effect_id));
  if (HALM_TRY(by_id.step())) {
    const EffectHitRow hit = HALM_TRY(effect_hit_row_columns().read(by_id));
    // The same effect id must carry the same mutation. Otherwise a caller reusing an id for
    // different content would be told its write had been applied.
    if (hit.mutation_hash != hash) return O(CommitRefused{PackRefusal::EffectPayloadMismatch, snapshot_of(req, s)});
    // The revision is the one the effect was given, but the snapshot is the row of today: an
    // effect applied as revision 5 on a row now at 8 answers 5 with the content of revision 8.
    if (!hit.superseded) return O(HALM_TRY(replayed<CommitAlreadyApplied>(req, s, hit.revision)));
    return O(HALM_TRY(replayed<CommitSuperseded>(req, s, current)));
  }
  auto slot = HALM_TRY(prepared(tx, slot_rows_sql(), req.ws_id, req.pack_id, stamp.owner_run_id, stamp.op_id));
  const auto rows = HALM_TRY(collect_rows(slot, effect_slot_row_columns()));
  // All rows are searched for a newer plan before the collision test below, so the answer does not
  // depend on row order. With plan 3 in the slot, a request for plan 2 is superseded.
  for (const auto& r : rows)
    if (r.plan_version > stamp.plan_version) return O(HALM_TRY(replayed<CommitSuperseded>(req, s, current)));
  // The lookup by id found nothing, so a row of equal plan version holds the slot under a
  // different id.
  for (const auto& r : rows)
    if (r.plan_version == stamp.plan_version && r.effect_id != stamp.effect_id)
      return O(CommitRefused{PackRefusal::InvalidSlotCollision, snapshot_of(req, s)});
  return O();
}

// The mode against the row: what it may write over, and the revision it
// expects of a row that is there.
std::optional<PackCommitOutcome> mode_check(const PackCommitRequest& req, const Stored& s) {
  const ModeKind mode = req.mode.kind;
  if (!s.pack) {
    // Without a row there is nothing to update, delete or bring back, so creation is the one mode
    // that passes.
    if (mode != ModeKind::CreateAbsent) return CommitRefused{PackRefusal::Missing, std::nullopt};
    return std::nullopt;
  }
  const bool tomb = s.pack->is_deleted();
  std::optional<PackRefusal> why;
  switch (mode) {
    // A tombstone write takes a live row; a row that is already a tombstone is gone.
    case ModeKind::Update:
    case ModeKind::Tombstone:
      if (tomb) why = PackRefusal::Gone;
      break;
    // Creation is refused over a tombstone too; Resurrect is the mode that brings such a row back.
    case ModeKind::CreateAbsent: why = PackRefusal::AlreadyExists; break;
    case ModeKind::Resurrect:
      if (!tomb) why = PackRefusal::AlreadyExists;
      break;
  }
  if (why) return CommitRefused{*why, snapshot_of(req, s)};
  // Creation over an existing row has been refused by now, so this compares modes that carry an
  // expected revision. With 7 stored, a write expecting 6 gets a conflict that carries 7 and the
  // current row.
  if (s.pack->revision != req.mode.expected_rev) return CommitConflict{s.pack->revision, snapshot_of(req, s)};
  return std::nullopt;
}

struct SchemaFloors {
  std::int64_t schema_version;
  std::int64_t min_reader_version;
};

// The floors the row takes (an absent delta keeps the stored one). Neither
// goes down, and the writer must be able to read what it leaves.
std::variant<SchemaFloors, PackRefusal> schema_floors(const PackCommitRequest& req, const std::optional<PackState>& st) {
  const std::int64_t stored_sv = st ? st->schema_version : 0;
  const std::int64_t stored_mrv = st ? st->min_reader_version : 0;
  const SchemaFloors next{req.schema_delta.schema_version.value_or(stored_sv),
                          req.schema_delta.min_reader_version.value_or(stored_mrv)};
  // The stored floor is judged before the requested values, so a writer too old for the row gets
  // ReadOnly even if its delta would also lower a floor.
  if (st && req.writer_version < stored_mrv) return PackRefusal::ReadOnly;
  if (next.schema_version < stored_sv || next.min_reader_version < stored_mrv) return PackRefusal::InvalidSchemaState;
  // Catches a floor raised by this very request: a writer at 3 passes a stored minimum of 3, but
  // may not raise it to 4.
  if (req.writer_version < next.min_reader_version) return PackRefusal::ReadOnly;
  return next;
}

// The save watermark the row takes: above the stored one and at least the
// caller's next sequence number (a new row starts at 1).
std::variant<std::int64_t, PackRefusal> next_save_seq(const PackCommitRequest& req, const std::optional<PackState>& st) {
  if (!st) return std::max<std::int64_t>(req.next_seq, 1);
  // A watermark at the maximum cannot grow, and adding 1 would overflow, so the write is refused.
  if (st->save_seq == kI64Max) return PackRefusal::JournalFenceExhausted;
  // With 10 stored, a next_seq of 4 gives 11 and a next_seq of 20 gives 20.
  return std::max(st->save_seq + 1, req.next_seq);
}

// The values a write leaves in the row. The texts point into the request or
// the stored row (a page's content can be large) until the snapshot copies
// them once.
struct RowWrite {
  // These views own nothing: the request and the stored state must outlive this struct and keep
  // their texts unchanged while it is used.
  std::string_view canvas_type;
  std::string_view title;
  std::int64_t updated_at;
  std::int64_t save_seq;
  std::string_view content;  // not written by a tombstone
  std::int64_t revision;
  std::optional<std::string_view> last_effect_id;
  SchemaFloors floors;
};

RowWrite row_write(const PackCommitRequest& req, const std::optional<PackState>& st,
                   const std::optional<EffectStamp>& stamp, std::int64_t revision, std::int64_t save_seq,
                   SchemaFloors floors) {
  // An empty text that was given replaces the stored one; only an absent text keeps it. The stored
  // value comes as a pointer so that the result can view it without a copy.
  auto given_or = [](const std::optional<std::string>& given, const std::string* stored) -> std::string_view {
    if (given) return *given;
    return stored ? std::string_view(*stored) : std::string_view();
  };
  RowWrite w{};
  w.canvas_type = given_or(req.meta_delta.canvas_type, st ? &st->canvas_type : nullptr);
  w.title = given_or(req.meta_delta.title, st ? &st->title : nullptr);
  w.updated_at = req.meta_delta.updated_at.value_or(st ? st->updated_at : 0);
  w.save_seq = save_seq;
  // There is no fallback to the stored body: a tombstone does not write this field, and
  // mode_content_check demands content for the other modes.
  w.content = given_or(req.content, nullptr);
  w.revision = revision;
  // Without a stamp this stays none, and each of the write statements sets the column, so the id
  // of an earlier effect does not remain on the row.
  if (stamp) w.last_effect_id = stamp->effect_id;
  w.floors = floors;
  return w;
}

// Writes the row; answers how many rows changed (1 unless the row vanished).
StorageResult<std::int64_t> write_pack_row(PacksTxn& tx, const PackCommitRequest& req, const RowWrite& w) {
  // The argument order must follow the parameter numbers of each statement. The tombstone
  // statement has no content, so its later numbers move down by one: revision is ?7 there and ?8
  // in the other two.
  switch (req.mode.kind) {
    case ModeKind::CreateAbsent:
      return tx.execute(kInsertPack, req.ws_id, req.pack_id, w.canvas_type, w.title, w.updated_at, w.save_seq, w.content,
                        w.revision, w.last_effect_id, w.floors.min_reader_version, w.floors.schema_version);
    case ModeKind::Update:
    case ModeKind::Resurrect:
      return tx.execute(kRewritePack, req.ws_id, req.pack_id, w.canvas_type, w.title, w.updated_at, w.save_seq, w.content,
                        w.revision, w.last_effect_id, w.floors.min_reader_version, w.floors.schema_version);
    case ModeKind::Tombstone:
      return tx.execute(kTombstonePack, req.ws_id, req.pack_id, w.canvas_type, w.title, w.updated_at, w.save_seq,
                        w.revision, w.last_effect_id, w.floors.min_reader_version, w.floors.schema_version);
  }
  return std::unexpected(invariant("unknown commit mode"));
}

// The ledger learns the effect, and older plan versions of its slot step aside.
StorageResult<void> stamp_ledger(PacksTxn& tx, const PackCommitRequest& req, const EffectStamp& stamp,
                                 std::int64_t revision, std::string_view hash) {
  // With plans 1 and 2 in the slot, writing plan 3 marks both superseded and then inserts 3 as
  // current. A late retry of plan 2 then answers CommitSuperseded.
  HALM_TRY(tx.execute(kSupersedeOlderPlans, req.ws_id, req.pack_id, stamp.owner_run_id, stamp.op_id,
                      stamp.plan_version));
  // The revision and hash kept here are what ledger_check uses to answer a repeat of this effect.
  HALM_TRY(tx.execute(kInsertEffect, req.ws_id, req.pack_id, stamp.effect_id, stamp.owner_run_id, stamp.op_id,
                      stamp.plan_version, revision, hash, clock::now_ms()));
  return {};
}

// The row now holds exactly the values just bound (no triggers run on this
// connection and every column is written as its declared type), so the
// snapshot is built from them rather than read back.
PackSnapshot written_snapshot(const PackCommitRequest& req, std::optional<PackState>& st, const RowWrite& w) {
  const bool tomb = req.mode.kind == ModeKind::Tombstone;
  PackState after;
  after.revision = w.revision;
  after.deleted = tomb ? 1 : 0;
  // A tombstone keeps the body it had (and a tombstone write always has a row).
  after.content = tomb ? std::move(st->content) : std::string(w.content);
  after.save_seq = w.save_seq;
  if (w.last_effect_id) after.last_effect_id.emplace(*w.last_effect_id);
  // For a field the request left out, this view points into st. That is why only the body was
  // moved out of st above, and the title and canvas type are copied.
  after.title = w.title;
  after.canvas_type = w.canvas_type;
  after.updated_at = w.updated_at;
  after.schema_version = w.floors.schema_version;
  after.min_reader_version = w.floors.min_reader_version;
  return pack_snapshot(req.ws_id, req.pack_id, std::move(after));
}

}  // namespace

// Expects a request that has passed commit_request_check, and leaves ending the transaction to the
// caller. Refusals, conflicts and replays are answered before the first write. An error can come
// after a write, so the caller must not commit then.
StorageResult<PackCommitOutcome> commit_in_tx(PacksTxn& tx, const PackCommitRequest& req,
                                              const std::optional<EffectStamp>& stamp) {
  // Only the effect ledger keeps the hash; a write without an effect stamp has no use for it.
  const std::string hash = stamp ? mutation_hash(req) : std::string();
  // Both reads run in the caller's transaction, and the later checks use this copy and do not read
  // the row again.
  Stored s{HALM_TRY(read_pack_state(tx, req.ws_id, req.pack_id)), HALM_TRY(read_lease_row(tx, req.pack_id))};
  auto refused = [&](PackRefusal why) -> PackCommitOutcome { return CommitRefused{why, snapshot_of(req, s)}; };

  // The fence comes before the ledger, so even an exact repeat of an applied effect has to pass
  // the lease check. Neither this refusal nor the next carries a snapshot.
  if (auto why = fence_check(s.lease, req.lease, req.ws_id)) return CommitRefused{*why, std::nullopt};
  if (auto why = stored_values_check(s.pack)) return CommitRefused{*why, std::nullopt};
  // The ledger must be asked before the mode. The retry of a successful create would otherwise
  // meet its own row and answer AlreadyExists, and a retried update would answer a conflict with
  // the revision it had itself produced.
  if (stamp) {
    if (auto answer = HALM_TRY(ledger_check(tx, req, *stamp, hash, s))) return std::move(*answer);
  }
  if (auto answer = mode_check(req, s)) return std::move(*answer);
  // Asked for creation alone, since the other modes write to a row that is already there.
  if (req.mode.kind == ModeKind::CreateAbsent && !HALM_TRY(workspace_exists(tx, req.ws_id)))
    return CommitRefused{PackRefusal::WorkspaceGone, std::nullopt};

  const auto floors = schema_floors(req, s.pack);
  if (auto* why = std::get_if<PackRefusal>(&floors)) return refused(*why);
  // For an existing row mode_check has shown that expected_rev equals the stored revision. An
  // update of revision 7 without a higher floor gives 8, and so does a create whose key has a
  // floor of 7.
  const auto next = HALM_TRY(allocate_revision(tx, req.ws_id, req.pack_id, s.pack ? req.mode.expected_rev : 0));
  if (auto* why = std::get_if<PackRefusal>(&next)) return refused(*why);
  const auto seq = next_save_seq(req, s.pack);
  if (auto* why = std::get_if<PackRefusal>(&seq)) return refused(*why);

  const RowWrite w = row_write(req, s.pack, stamp, std::get<std::int64_t>(next), std::get<std::int64_t>(seq),
                               std::get<SchemaFloors>(floors));
  const std::int64_t changed = HALM_TRY(write_pack_row(tx, req, w));
  if (stamp) HALM_TRY_VOID(stamp_ledger(tx, req, *stamp, w.revision, hash));
  // The statements address the row by its key, so a count other than 1 contradicts the state read
  // above. It is answered as an error, and pack_commit then returns before its commit.
  if (changed != 1) return std::unexpected(invariant("applied row vanished before snapshot — unreachable"));
  return CommitApplied{written_snapshot(req, s.pack, w), w.revision};
}

// A tombstone must come without content and the other modes with it; an empty string counts as
// content. The expected revision of CreateAbsent is not looked at.
std::optional<PackRefusal> mode_content_check(const CommitMode& mode, const std::optional<std::string>& content) {
  const bool has_rev = mode.kind != ModeKind::CreateAbsent;
  if (has_rev && mode.expected_rev < 0) return PackRefusal::InvalidRevision;
  const bool wants_body = mode.kind != ModeKind::Tombstone;
  if (wants_body != content.has_value()) return PackRefusal::Invalid;
  return std::nullopt;
}

namespace {

// The request's own values, judged before the store is read.
std::optional<PackRefusal> commit_request_check(const PackCommitRequest& req, const std::optional<EffectStamp>& stamp) {
  if (req.pack_id.empty() || req.writer_version < 0) return PackRefusal::Invalid;
  if (req.next_seq < 0) return PackRefusal::InvalidFence;
  if (auto why = mode_content_check(req.mode, req.content)) return why;
  if (stamp) {
    if (stamp->plan_version < 0) return PackRefusal::InvalidPlanVersion;
    if (effect_id(stamp->owner_run_id, stamp->op_id, "v" + std::to_string(stamp->plan_version)) != stamp->effect_id)
      return PackRefusal::InvalidEffectIdentity;
  }
  // Judges only the values the request gives; for an absent one schema_floors keeps the stored
  // value.
  if ((req.schema_delta.schema_version && *req.schema_delta.schema_version < 0) ||
      (req.schema_delta.min_reader_version && *req.schema_delta.min_reader_version < 0))
    return PackRefusal::InvalidSchemaState;
  return std::nullopt;
}

}  // namespace

StorageResult<PackCommitOutcome> pack_commit(PacksHandle& h, const PackCommitRequest& req) {
  std::optional<EffectStamp> stamp;
  if (req.effect) stamp = make_effect_stamp(*req.effect);
  TxnFrame frame(FrameSpec::one(req.ws_id));
  auto tx = HALM_TRY(PacksTxn::begin(h, frame));
  std::optional<PackRefusal> early;
  // The frame must cover the workspace before the request's own values are looked at, so
  // InvalidFence wins over the refusals of commit_request_check.
  if (!frame.covers(req.ws_id)) early = PackRefusal::InvalidFence;
  else early = commit_request_check(req, stamp);
  // The transaction is already open at this point, so an early refusal has to end it too.
  if (early) return rolled_back(tx, PackCommitOutcome(CommitRefused{*early, std::nullopt}));
  auto outcome = HALM_TRY(commit_in_tx(tx, req, stamp));
  // Refusals, conflicts and replays are ordinary answers and reach the caller after a rollback.
  // CommitApplied is returned once the commit has succeeded; if the commit fails, the caller gets
  // that error instead.
  if (std::holds_alternative<CommitApplied>(outcome)) HALM_TRY_VOID(tx.commit());
  else HALM_TRY_VOID(tx.rollback());
  return outcome;
}

}  // namespace halm::storage
