#include "storage/pack_commit.h"

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/hash.h"
#include "storage/effect_id.h"

namespace halm::storage {

namespace {

StorageError invariant(std::string detail) { return StorageError::internal(std::move(detail)); }

void append_u32be(std::string& buf, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) buf.push_back(static_cast<char>((n >> shift) & 0xff));
}

void append_optional_i64(std::string& buf, const std::optional<std::int64_t>& v) {
  if (!v) {
    buf.push_back('\0');
    return;
  }
  buf.push_back('\x01');
  auto u = static_cast<std::uint64_t>(*v);
  for (int shift = 56; shift >= 0; shift -= 8) buf.push_back(static_cast<char>((u >> shift) & 0xff));
}

std::string_view hashed_mode_word(ModeKind k) {
  switch (k) {
    case ModeKind::Update: return "update";
    case ModeKind::CreateAbsent: return "createAbsent";
    case ModeKind::Resurrect: return "resurrect";
    case ModeKind::Tombstone: return "tombstone";
  }
  return "update";
}

template <class... A>
StorageResult<sql::Stmt> prepared(PacksTxn& tx, std::string_view text, const A&... args) {
  auto st = HALM_TRY(tx.prepare(text));
  HALM_TRY_VOID(st.bind_all(args...));
  return st;
}

// The lease fence of a write, judged against the lease row in the same transaction.
std::optional<PackRefusal> fence_check(const std::optional<PackLeaseRow>& row, const std::optional<LeaseFence>& claim,
                                       std::string_view ws_id) {
  if (!row || !row->run_id) {
    if (claim) return PackRefusal::LeaseStale;
    return std::nullopt;
  }
  // The row is held; its expiry is not compared: a lapsed holder still passes
  // until the lease is taken over or released.
  if (!claim) return PackRefusal::LeaseHeld;
  if (claim->run_id != *row->run_id) return PackRefusal::LeaseHeld;
  if (claim->fencing_token != row->fencing_token) return PackRefusal::LeaseStale;
  if (row->ws_id != ws_id) return PackRefusal::LeaseWorkspaceMismatch;
  return std::nullopt;
}

}  // namespace

EffectStamp make_effect_stamp(const PackCommitEffectWire& e) {
  EffectStamp s;
  s.owner_run_id = e.owner_run_id;
  s.op_id = e.op_id;
  s.plan_version = e.plan_version;
  s.effect_id = effect_id(e.owner_run_id, e.op_id, "v" + std::to_string(e.plan_version));
  return s;
}

// ---- primitives

namespace {
const sql::RowSpec<PackState>& pack_state_columns() {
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
}  // namespace

StorageResult<std::optional<PackState>> read_pack_state(PacksTxn& tx, std::string_view ws_id,
                                                        std::string_view pack_id) {
  static const std::string kPackState =
      "SELECT " + pack_state_columns().select_list() + " FROM packs WHERE ws_id = ?1 AND pack_id = ?2";
  auto st = HALM_TRY(prepared(tx, kPackState, ws_id, pack_id));
  if (!HALM_TRY(st.step())) return std::optional<PackState>();
  return std::optional<PackState>(HALM_TRY(pack_state_columns().read(st)));
}

StorageResult<std::optional<PackLeaseRow>> read_lease_row(PacksTxn& tx, std::string_view pack_id) {
  std::string target = "pack:" + std::string(pack_id);
  static const std::string kLeaseByTarget =
      "SELECT " + lease_row_columns().select_list() + " FROM pack_leases WHERE target_id = ?1";
  auto st = HALM_TRY(prepared(tx, kLeaseByTarget, target));
  if (!HALM_TRY(st.step())) return std::optional<PackLeaseRow>();
  return std::optional<PackLeaseRow>(HALM_TRY(lease_row_columns().read(st)));
}

StorageResult<std::optional<std::int64_t>> read_workspace_revision(PacksTxn& tx, std::string_view ws_id) {
  auto st = HALM_TRY(prepared(tx, "SELECT revision FROM workspaces WHERE ws_id = ?1", ws_id));
  if (!HALM_TRY(st.step())) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(HALM_TRY(st.col_i64(0)));
}

StorageResult<bool> workspace_exists(PacksTxn& tx, std::string_view ws_id) {
  // Answered from the key's index alone, without a visit to the row.
  auto st = HALM_TRY(prepared(tx, "SELECT 1 FROM workspaces WHERE ws_id = ?1", ws_id));
  return HALM_TRY(st.step());
}

StorageResult<std::variant<std::int64_t, PackRefusal>> allocate_revision(PacksTxn& tx, std::string_view ws_id,
                                                                         std::string_view pack_id,
                                                                         std::int64_t base) {
  using R = std::variant<std::int64_t, PackRefusal>;
  auto st = HALM_TRY(prepared(tx, "SELECT floor FROM lineage_floor WHERE ws_id = ?1 AND pack_id = ?2", ws_id, pack_id));
  std::int64_t floor = 0;
  if (HALM_TRY(st.step())) floor = HALM_TRY(st.col_i64(0));
  if (floor < 1) floor = 0;
  std::int64_t m = std::max(base, floor);
  if (m == kI64Max) return R(PackRefusal::RevisionExhausted);
  return R(m + 1);
}

StorageResult<std::int64_t> raise_workspace_floor(PacksTxn& tx, std::string_view ws_id, std::int64_t floor) {
  return tx.execute(
      "INSERT INTO lineage_floor (ws_id, pack_id, floor) VALUES (?1, ?2, ?3) ON CONFLICT(ws_id, pack_id) DO UPDATE "
      "SET floor = max(floor, excluded.floor)",
      ws_id, std::string_view(""), floor);
}

StorageResult<std::pair<std::int64_t, std::int64_t>> live_max_probe(PacksTxn& tx, std::string_view ws_id) {
  auto st = HALM_TRY(prepared(tx,
                              "SELECT COALESCE(MAX(revision), 0), COALESCE(MAX(save_seq), 0) FROM packs WHERE "
                              "ws_id = ?1 AND deleted = 0",
                              ws_id));
  if (!HALM_TRY(st.step())) return std::pair<std::int64_t, std::int64_t>{0, 0};
  std::int64_t rev = HALM_TRY(st.col_i64(0));
  std::int64_t seq = HALM_TRY(st.col_i64(1));
  return std::pair{rev, seq};
}

StorageResult<std::int64_t> purge_orphan_ledger(PacksTxn& tx) {
  HALM_TRY(tx.execute(
      "INSERT INTO lineage_floor (ws_id, pack_id, floor) SELECT ws_id, pack_id, revision FROM packs WHERE ws_id NOT "
      "IN (SELECT ws_id FROM workspaces) ON CONFLICT(ws_id, pack_id) DO UPDATE SET floor = max(floor, "
      "excluded.floor)"));
  return tx.execute("DELETE FROM pack_effects WHERE ws_id NOT IN (SELECT ws_id FROM workspaces)");
}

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
  auto next = HALM_TRY(allocate_revision(tx, row.ws_id, "", base));
  if (auto* why = std::get_if<PackRefusal>(&next)) return RecordWriteOutcome(*why);
  std::int64_t rev = std::get<std::int64_t>(next);
  HALM_TRY(tx.execute(
      "INSERT INTO workspaces (ws_id, title, canvas_type, item_order, context_files, files, save_seq, saved_at, "
      "updated_at, schema_version, current_pack_id, trail, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13) ON CONFLICT(ws_id) DO UPDATE SET title = excluded.title, canvas_type = "
      "excluded.canvas_type, item_order = excluded.item_order, context_files = excluded.context_files, files = "
      "excluded.files, save_seq = excluded.save_seq, saved_at = excluded.saved_at, updated_at = "
      "excluded.updated_at, schema_version = excluded.schema_version, current_pack_id = excluded.current_pack_id, "
      "trail = excluded.trail, revision = excluded.revision",
      row.ws_id, row.title, row.canvas_type, row.item_order, row.context_files, row.files, row.save_seq,
      row.saved_at, row.updated_at, row.schema_version, row.current_pack_id, row.trail, rev));
  return RecordWriteOutcome(RecordWritten{rev});
}

StorageResult<std::optional<PackEnvelopeOutcome>> write_door_record(PacksTxn& tx, const PackEnvelopeRecord& rec,
                                                                    std::vector<WorkspaceRevision>& records) {
  using O = PackEnvelopeOutcome;
  auto w = HALM_TRY(write_workspace_record(tx, rec));
  if (auto* why = std::get_if<PackRefusal>(&w)) return std::optional<O>(O::refused(std::nullopt, *why));
  if (auto* c = std::get_if<RecordConflict>(&w)) return std::optional<O>(O::conflict(std::nullopt, c->current));
  records.push_back({rec.row.ws_id, std::get<RecordWritten>(w).revision});
  return std::optional<O>();
}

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

void append_optional_bytes(std::string& buf, const std::optional<std::string>& v) {
  if (!v) {
    buf.push_back('\0');
    return;
  }
  buf.push_back('\x01');
  append_u32be(buf, static_cast<std::uint32_t>(v->size()));
  buf += *v;
}

std::string mutation_hash(const PackCommitRequest& req) {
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

StorageResult<PackCommitOutcome> commit_in_tx(PacksTxn& tx, const PackCommitRequest& req,
                                              const std::optional<EffectStamp>& stamp) {
  using K = PackCommitOutcome::Kind;
  // Only the effect ledger keeps the hash; a write without an effect stamp has no use for it.
  const std::string hash = stamp ? mutation_hash(req) : std::string();
  auto state = HALM_TRY(read_pack_state(tx, req.ws_id, req.pack_id));
  auto lease = HALM_TRY(read_lease_row(tx, req.pack_id));

  if (auto why = fence_check(lease, req.lease, req.ws_id)) return PackCommitOutcome::refused(*why);

  if (state) {
    if (state->revision < 0 || state->save_seq < 0) return PackCommitOutcome::refused(PackRefusal::InvalidRevision);
    if (state->schema_version < 0 || state->min_reader_version < 0)
      return PackCommitOutcome::refused(PackRefusal::InvalidSchemaState);
    if (state->deleted != 0 && state->deleted != 1) return PackCommitOutcome::refused(PackRefusal::Invalid);
  }
  auto snap = [&]() -> std::optional<PackSnapshot> {
    if (!state) return std::nullopt;
    return pack_snapshot(req.ws_id, req.pack_id, *state);
  };
  auto replay = [&](K kind, std::int64_t rev) -> StorageResult<PackCommitOutcome> {
    if (!state) return std::unexpected(invariant("ledger row without a durable pack row"));
    return PackCommitOutcome{kind, rev, PackRefusal::Invalid, snap()};
  };

  if (stamp) {
    auto st = HALM_TRY(prepared(tx,
                                "SELECT revision, mutation_hash, superseded FROM pack_effects WHERE ws_id = ?1 AND "
                                "pack_id = ?2 AND effect_id = ?3",
                                req.ws_id, req.pack_id, stamp->effect_id));
    if (HALM_TRY(st.step())) {
      std::int64_t rev = HALM_TRY(st.col_i64(0));
      std::string stored_hash = HALM_TRY(st.col_text(1));
      std::int64_t superseded = HALM_TRY(st.col_i64(2));
      if (stored_hash != hash) return PackCommitOutcome::refused(PackRefusal::EffectPayloadMismatch, snap());
      if (superseded == 0) return replay(K::AlreadyApplied, rev);
      return replay(K::Superseded, state ? state->revision : 0);
    }
    auto slot = HALM_TRY(prepared(tx,
                                  "SELECT plan_version, effect_id FROM pack_effects WHERE ws_id = ?1 AND pack_id = "
                                  "?2 AND owner_run_id = ?3 AND op_id = ?4",
                                  req.ws_id, req.pack_id, stamp->owner_run_id, stamp->op_id));
    struct SlotRow {
      std::int64_t plan_version;
      std::string effect_id;
    };
    auto rows = HALM_TRY(collect_rows<SlotRow>(slot, [](const sql::Stmt& s) -> StorageResult<SlotRow> {
      SlotRow r;
      r.plan_version = HALM_TRY(s.col_i64(0));
      r.effect_id = HALM_TRY(s.col_text(1));
      return r;
    }));
    for (const auto& r : rows)
      if (r.plan_version > stamp->plan_version) return replay(K::Superseded, state ? state->revision : 0);
    for (const auto& r : rows)
      if (r.plan_version == stamp->plan_version && r.effect_id != stamp->effect_id)
        return PackCommitOutcome::refused(PackRefusal::InvalidSlotCollision, snap());
  }

  const ModeKind mode = req.mode.kind;
  if (!state) {
    if (mode != ModeKind::CreateAbsent) return PackCommitOutcome::refused(PackRefusal::Missing);
  } else {
    const bool tomb = state->is_deleted();
    switch (mode) {
      case ModeKind::Update:
        if (tomb) return PackCommitOutcome::refused(PackRefusal::Gone, snap());
        break;
      case ModeKind::CreateAbsent: return PackCommitOutcome::refused(PackRefusal::AlreadyExists, snap());
      case ModeKind::Resurrect:
        if (!tomb) return PackCommitOutcome::refused(PackRefusal::AlreadyExists, snap());
        break;
      case ModeKind::Tombstone:
        // A live row is what a tombstone write takes; a row that is already a
        // tombstone is gone.
        if (tomb) return PackCommitOutcome::refused(PackRefusal::Gone, snap());
        break;
    }
    if (state->revision != req.mode.expected_rev)
      return PackCommitOutcome{K::Conflict, state->revision, PackRefusal::Invalid, snap()};
  }

  if (mode == ModeKind::CreateAbsent && !HALM_TRY(workspace_exists(tx, req.ws_id)))
    return PackCommitOutcome::refused(PackRefusal::WorkspaceGone);

  const std::int64_t stored_sv = state ? state->schema_version : 0;
  const std::int64_t stored_mrv = state ? state->min_reader_version : 0;
  const std::int64_t new_sv = req.schema_delta.schema_version.value_or(stored_sv);
  const std::int64_t new_mrv = req.schema_delta.min_reader_version.value_or(stored_mrv);
  if (state && req.writer_version < stored_mrv) return PackCommitOutcome::refused(PackRefusal::ReadOnly, snap());
  if (new_sv < stored_sv || new_mrv < stored_mrv)
    return PackCommitOutcome::refused(PackRefusal::InvalidSchemaState, snap());
  if (req.writer_version < new_mrv) return PackCommitOutcome::refused(PackRefusal::ReadOnly, snap());

  auto next = HALM_TRY(allocate_revision(tx, req.ws_id, req.pack_id, state ? req.mode.expected_rev : 0));
  if (auto* why = std::get_if<PackRefusal>(&next)) return PackCommitOutcome::refused(*why, snap());
  const std::int64_t revision = std::get<std::int64_t>(next);

  std::int64_t save_seq;
  if (state) {
    if (state->save_seq == kI64Max) return PackCommitOutcome::refused(PackRefusal::JournalFenceExhausted, snap());
    save_seq = std::max(state->save_seq + 1, req.next_seq);
  } else {
    save_seq = std::max<std::int64_t>(req.next_seq, 1);
  }

  // The texts are bound where they lie (a page's content can be large) and
  // copied once, into the snapshot the answer carries.
  auto given_or = [](const std::optional<std::string>& given, const std::string* stored) -> std::string_view {
    if (given) return *given;
    return stored ? std::string_view(*stored) : std::string_view();
  };
  const std::string_view canvas_type = given_or(req.meta_delta.canvas_type, state ? &state->canvas_type : nullptr);
  const std::string_view title = given_or(req.meta_delta.title, state ? &state->title : nullptr);
  const std::int64_t updated_at = req.meta_delta.updated_at.value_or(state ? state->updated_at : 0);
  const std::optional<std::string_view> last_effect =
      stamp ? std::optional<std::string_view>(stamp->effect_id) : std::nullopt;
  const std::string_view content = given_or(req.content, nullptr);

  std::int64_t changed = 0;
  switch (mode) {
    case ModeKind::CreateAbsent:
      changed = HALM_TRY(tx.execute(
          "INSERT INTO packs (ws_id, pack_id, canvas_type, title, updated_at, save_seq, content, revision, "
          "last_effect_id, deleted, min_reader_version, schema_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
          "0, ?10, ?11)",
          req.ws_id, req.pack_id, canvas_type, title, updated_at, save_seq, content, revision, last_effect, new_mrv,
          new_sv));
      break;
    case ModeKind::Update:
    case ModeKind::Resurrect:
      changed = HALM_TRY(tx.execute(
          "UPDATE packs SET canvas_type = ?3, title = ?4, updated_at = ?5, save_seq = ?6, content = ?7, revision = "
          "?8, last_effect_id = ?9, deleted = 0, min_reader_version = ?10, schema_version = ?11 WHERE ws_id = ?1 "
          "AND pack_id = ?2",
          req.ws_id, req.pack_id, canvas_type, title, updated_at, save_seq, content, revision, last_effect, new_mrv,
          new_sv));
      break;
    case ModeKind::Tombstone:
      changed = HALM_TRY(tx.execute(
          "UPDATE packs SET canvas_type = ?3, title = ?4, updated_at = ?5, save_seq = ?6, revision = ?7, "
          "last_effect_id = ?8, deleted = 1, min_reader_version = ?9, schema_version = ?10 WHERE ws_id = ?1 AND "
          "pack_id = ?2",
          req.ws_id, req.pack_id, canvas_type, title, updated_at, save_seq, revision, last_effect, new_mrv, new_sv));
      break;
  }

  if (stamp) {
    HALM_TRY(tx.execute(
        "UPDATE pack_effects SET superseded = 1 WHERE ws_id = ?1 AND pack_id = ?2 AND owner_run_id = ?3 AND op_id "
        "= ?4 AND plan_version < ?5",
        req.ws_id, req.pack_id, stamp->owner_run_id, stamp->op_id, stamp->plan_version));
    HALM_TRY(tx.execute(
        "INSERT INTO pack_effects (ws_id, pack_id, effect_id, owner_run_id, op_id, plan_version, revision, "
        "mutation_hash, superseded, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)",
        req.ws_id, req.pack_id, stamp->effect_id, stamp->owner_run_id, stamp->op_id, stamp->plan_version, revision,
        hash, clock::now_ms()));
  }

  // The row now holds exactly the values just bound (no triggers run on this
  // connection and every column is written as its declared type), so the
  // snapshot is built from them rather than read back.
  if (changed != 1) return std::unexpected(invariant("applied row vanished before snapshot — unreachable"));
  PackState after;
  after.revision = revision;
  after.deleted = mode == ModeKind::Tombstone ? 1 : 0;
  after.content = mode == ModeKind::Tombstone ? state->content : std::string(content);
  after.save_seq = save_seq;
  if (last_effect) after.last_effect_id.emplace(*last_effect);
  after.title = title;
  after.canvas_type = canvas_type;
  after.updated_at = updated_at;
  after.schema_version = new_sv;
  after.min_reader_version = new_mrv;
  return PackCommitOutcome::applied(pack_snapshot(req.ws_id, req.pack_id, std::move(after)));
}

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
  if (!frame.covers(req.ws_id)) early = PackRefusal::InvalidFence;
  else early = commit_request_check(req, stamp);
  if (early) return rolled_back(tx, PackCommitOutcome::refused(*early));
  auto outcome = HALM_TRY(commit_in_tx(tx, req, stamp));
  if (outcome.kind == PackCommitOutcome::Kind::Applied) HALM_TRY_VOID(tx.commit());
  else HALM_TRY_VOID(tx.rollback());
  return outcome;
}

}  // namespace halm::storage
