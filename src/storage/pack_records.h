// The records the packs store exchanges with the page: requests read from JSON
// (object or array form), answers written as compact JSON, and the row specs
// of the packs, workspaces, leases and effects tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_writer.h"
#include "common/record.h"
#include "common/sqlite.h"
#include "common/sqlite_row.h"
#include "common/try.h"
#include "storage/error.h"

namespace halm::storage {

// ---- rows

struct PackRow {
  // One pack as stored. A ws_id can recur over many rows, which is why the sweep lists workspaces
  // with DISTINCT.
  std::string ws_id;
  std::string pack_id;
  std::string canvas_type;
  std::string title;
  std::int64_t updated_at = 0;
  std::int64_t save_seq = 0;
  std::string content;
  std::int64_t revision = 0;
  // Kept as the integer the table column gives; PackSnapshot carries the same state as a bool.
  std::int64_t deleted = 0;
};

// One workspace as stored. The same struct also travels inside requests, as the row of a
// PackEnvelopeRecord and as from_meta and to_meta of a PackMoveRequest, so a changed field affects
// both the table mapping and the request readers.
struct WorkspaceRow {
  std::string ws_id;
  std::string title;
  std::string canvas_type;
  std::string item_order;
  std::string context_files;
  std::string files;
  std::int64_t save_seq = 0;
  std::int64_t saved_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t schema_version = 0;
  std::string current_pack_id;
  std::string trail;
  std::int64_t revision = 0;
};

struct PackLeaseRow {
  std::string ws_id;
  std::string pack_id;
  // The run and instance are optional while the fencing token is not, so a lease row can keep its
  // token with no holder named.
  std::optional<std::string> run_id;
  std::optional<std::string> instance_id;
  std::int64_t fencing_token = 0;
  std::int64_t acquired_at_ms = 0;
  std::int64_t expires_at_ms = 0;
};

struct PackEffectRow {
  std::string effect_id;
  std::int64_t plan_version = 0;
  std::int64_t revision = 0;
  bool superseded = false;
};

// A ledger row of one effect slot (one owner run and op, any plan version),
// as a commit checks the slot.
struct EffectSlotRow {
  std::int64_t plan_version = 0;
  std::string effect_id;
};

// A ledger row found by its effect id, with the payload fingerprint it was
// written with, as a commit tells a replay from another payload.
struct EffectHitRow {
  std::int64_t revision = 0;
  std::string mutation_hash;
  bool superseded = false;
};

// Each row declared once: its SELECT list and its mapper.
const sql::RowSpec<PackRow>& pack_row_columns();
const sql::RowSpec<WorkspaceRow>& workspace_row_columns();
const sql::RowSpec<PackLeaseRow>& lease_row_columns();
const sql::RowSpec<PackEffectRow>& effect_row_columns();
const sql::RowSpec<EffectSlotRow>& effect_slot_row_columns();
const sql::RowSpec<EffectHitRow>& effect_hit_row_columns();

// The rows of a bound statement mapped by their spec; the first failure wins.
template <class T>
StorageResult<std::vector<T>> collect_rows(sql::Stmt& st, const sql::RowSpec<T>& spec) {
  // T is deduced from the spec here. The caller builds its SELECT from the same spec's
  // select_list(), as the orphan sweep does, so the column order of the query and of the mapper
  // cannot drift apart.
  return sql::collect(st, spec);
}

// Steps the statement to its end, mapping every row by a mapper of its own
// (single columns and probes); the first failure wins.
template <class T, class F>
StorageResult<std::vector<T>> collect_rows(sql::Stmt& st, F map) {
  // T cannot be deduced from a mapper, so callers spell it out, as in
  // collect_rows<std::string>(st, ...). The vector is local: a failure on the third row returns
  // the error and drops the two rows already mapped.
  std::vector<T> out;
  for (;;) {
    const bool more = HALM_TRY(st.step());
    // A statement that yields no row ends here on the first pass, so an empty result is an empty
    // vector and not an error.
    if (!more) return out;
    // The mapper sees the statement standing on the current row and must return a result that
    // HALM_TRY can unwrap. It must not step the statement itself, or rows would be skipped.
    out.push_back(HALM_TRY(map(st)));
  }
}

// ---- request parts

struct PackMetaDelta {
  // Absent is distinct from empty throughout this delta: a title of "" or an updated_at of 0 is a
  // given value, nullopt is none.
  std::optional<std::string> title;
  std::optional<std::string> canvas_type;
  std::optional<std::int64_t> updated_at;
};

struct PackSchemaDelta {
  std::optional<std::int64_t> schema_version;
  std::optional<std::int64_t> min_reader_version;
};

// What a write presents to show which lease it runs under. The run and the token belong together;
// renew and release requests carry the same pair as plain fields.
struct LeaseFence {
  std::string run_id;
  std::int64_t fencing_token = 0;
};

struct PackCommitEffectWire {
  std::string owner_run_id;
  std::string op_id;
  std::int64_t plan_version = 0;
};

// The numbers are written out, so reordering the names does not change a value.
enum class ModeKind { Update = 0, CreateAbsent = 1, Resurrect = 2, Tombstone = 3 };

struct CommitMode {
  // A mode that nobody sets is a create and not an update, so it never claims to match an existing
  // revision.
  ModeKind kind = ModeKind::CreateAbsent;
  std::int64_t expected_rev = 0;  // not used by create_absent

  // Declared because the two-argument constructor suppresses the implicit one, and
  // PackCommitRequest and PackEnvelopeItem need to default-construct their mode member.
  CommitMode() = default;
  CommitMode(ModeKind k, std::int64_t rev) : kind(k), expected_rev(rev) {}
};

// A write to a single pack. Content, effect and lease may each be absent; the deltas are always
// present as structs, with the absence kept in their own members.
struct PackCommitRequest {
  std::string ws_id;
  std::string pack_id;
  CommitMode mode;
  std::optional<std::string> content;
  std::optional<PackCommitEffectWire> effect;
  PackMetaDelta meta_delta;
  PackSchemaDelta schema_delta;
  std::int64_t writer_version = 0;
  std::int64_t next_seq = 0;
  std::optional<LeaseFence> lease;
};

struct PackEnvelopeRecord {
  WorkspaceRow row;
  // The revision the sender expects, held apart from row.revision. It is optional, so a record
  // without an expectation differs from one that expects revision 0.
  std::optional<std::int64_t> expected_rev;
};

// One pack's write inside an envelope. Unlike PackCommitRequest it has no ws_id or writer_version,
// which the envelope holds once for all items, and it carries neither an effect nor a schema
// delta.
struct PackEnvelopeItem {
  std::string pack_id;
  CommitMode mode;
  std::optional<std::string> content;
  PackMetaDelta meta_delta;
  std::int64_t next_seq = 0;
  std::optional<LeaseFence> lease;
};

// Writes to several packs of one workspace, with at most one workspace record beside them.
struct PackEnvelopeRequest {
  std::string ws_id;
  std::int64_t writer_version = 0;
  std::optional<PackEnvelopeRecord> record;
  std::vector<PackEnvelopeItem> items;
};

struct PackMoveBody {
  std::string title;
  std::string canvas_type;
  std::int64_t updated_at = 0;
  std::string content;
};

// A move that states revisions: expected_rev for the move itself, and an optional one inside each
// workspace record. PackMoveRequest has the same addresses and body but plain workspace rows and
// no expected revision.
struct PackMoveEnvelopeRequest {
  std::string from_ws_id;
  std::string from_pack_id;
  std::string to_ws_id;
  std::string to_pack_id;
  std::int64_t save_seq = 0;
  std::int64_t expected_rev = 0;
  std::optional<PackMoveBody> body;
  std::optional<PackEnvelopeRecord> from_meta;
  std::optional<PackEnvelopeRecord> to_meta;
};

struct PackMoveRequest {
  std::string from_ws_id;
  std::string from_pack_id;
  std::string to_ws_id;
  std::string to_pack_id;
  std::int64_t save_seq = 0;
  std::optional<PackMoveBody> body;
  std::optional<WorkspaceRow> from_meta;
  std::optional<WorkspaceRow> to_meta;
};

struct PackDeleteWorkspaceRequest {
  std::string ws_id;
  std::int64_t expected_rev = 0;
  std::int64_t next_seq = 0;
  std::optional<std::int64_t> updated_at;
};

// Carries no fencing token, since the token is part of the answer in PackLeaseAcquireOutcome;
// renew and release then name it together with run_id. The current time is part of the request, in
// milliseconds like the ttl.
struct PackLeaseAcquireRequest {
  std::string ws_id;
  std::string pack_id;
  std::string run_id;
  std::string instance_id;
  std::int64_t ttl_ms = 0;
  std::int64_t now_ms = 0;
};

struct PackLeaseRenewRequest {
  std::string ws_id;
  std::string pack_id;
  std::string run_id;
  std::int64_t fencing_token = 0;
  std::int64_t ttl_ms = 0;
  std::int64_t now_ms = 0;
};

// Needs no clock or ttl, unlike acquire and renew: the run and its token are enough to name the
// lease.
struct PackLeaseReleaseRequest {
  std::string ws_id;
  std::string pack_id;
  std::string run_id;
  std::int64_t fencing_token = 0;
};

// ---- readers (object or array form, nested records in either)

wire::Kind<PackRow> pack_row_kind();
wire::Kind<WorkspaceRow> workspace_row_kind();
wire::Kind<PackMetaDelta> meta_delta_kind();
wire::Kind<PackSchemaDelta> schema_delta_kind();
wire::Kind<LeaseFence> lease_fence_kind();
wire::Kind<PackCommitEffectWire> effect_wire_kind();
wire::Kind<CommitMode> commit_mode_kind();
wire::Kind<PackCommitRequest> commit_request_kind();
wire::Kind<PackEnvelopeRecord> envelope_record_kind();
wire::Kind<PackEnvelopeItem> envelope_item_kind();
wire::Kind<PackEnvelopeRequest> envelope_request_kind();
wire::Kind<PackMoveBody> move_body_kind();
wire::Kind<PackMoveEnvelopeRequest> move_envelope_request_kind();
wire::Kind<PackMoveRequest> move_request_kind();
wire::Kind<PackDeleteWorkspaceRequest> delete_workspace_request_kind();
wire::Kind<PackLeaseAcquireRequest> lease_acquire_request_kind();
wire::Kind<PackLeaseRenewRequest> lease_renew_request_kind();
wire::Kind<PackLeaseReleaseRequest> lease_release_request_kind();
// A JSON array of PackRow (the retired writers' "rows").
wire::Kind<std::vector<PackRow>> pack_rows_kind();

// ---- answers

enum class PackRefusal {
  ReadOnly,
  Gone,
  AlreadyExists,
  Missing,
  RevisionExhausted,
  JournalFenceExhausted,
  EffectPayloadMismatch,
  InvalidEffectIdentity,
  InvalidSlotCollision,
  InvalidRevision,
  InvalidPlanVersion,
  InvalidSchemaState,
  InvalidFence,
  // The default reason in every outcome struct that has one, so a refusal whose reason was never
  // set reads as Invalid and not as a more specific case.
  Invalid,
  WorkspaceGone,
  DuplicateItem,
  DestinationTombstoned,
  LeaseHeld,
  LeaseStale,
  LeaseWorkspaceMismatch,
  LeaseRowMoved,
};
std::string_view refusal_word(PackRefusal r);

// The pack state sent back with answers. Beyond the fields of PackRow it holds the last effect id,
// absent if there is none, and the two schema versions.
struct PackSnapshot {
  std::string ws_id;
  std::string pack_id;
  std::int64_t revision = 0;
  bool deleted = false;
  std::string content;
  std::string title;
  std::string canvas_type;
  std::int64_t updated_at = 0;
  std::int64_t save_seq = 0;
  std::optional<std::string> last_effect_id;
  std::int64_t schema_version = 0;
  std::int64_t min_reader_version = 0;
};

struct WorkspaceRevision {
  std::string ws_id;
  std::int64_t revision = 0;
};

// A commit's answer: one alternative per outcome the page tells apart, each
// with exactly the values its answer carries.
struct CommitApplied {
  PackSnapshot snapshot;
  std::int64_t generation = 0;  // the revision the write took
};
// The revision of the earlier commit is kept apart from snapshot.revision, so the answer can
// report both when they differ.
struct CommitAlreadyApplied {
  std::int64_t committed_rev = 0;
  PackSnapshot snapshot;
};
struct CommitSuperseded {
  std::int64_t current_rev = 0;
  PackSnapshot snapshot;
};
// The snapshot is optional here, unlike in the applied and superseded answers, so current_rev has
// to be readable without it.
struct CommitConflict {
  std::int64_t current_rev = 0;
  std::optional<PackSnapshot> snapshot;
};
struct CommitRefused {
  PackRefusal reason = PackRefusal::Invalid;
  std::optional<PackSnapshot> snapshot;
};
using PackCommitOutcome =
    std::variant<CommitApplied, CommitAlreadyApplied, CommitSuperseded, CommitConflict, CommitRefused>;

// One struct tagged by kind, unlike the variant used for single commits. Read kind first: members
// that belong to another kind keep their defaults, which look like real values. Build it through
// the three factories below, which fill the matching members.
struct PackEnvelopeOutcome {
  enum class Kind { Applied, Conflict, Refused };
  Kind kind = Kind::Refused;
  std::vector<PackSnapshot> snapshots;   // applied
  std::vector<WorkspaceRevision> records;  // applied
  std::optional<std::string> pack_id;    // conflict, refused
  std::int64_t current_rev = 0;          // conflict
  PackRefusal reason = PackRefusal::Invalid;  // refused
  std::optional<PackSnapshot> snapshot;  // conflict, refused

  // Takes both lists by value and moves them in, so a caller that passes temporaries or moves its
  // own vectors copies no snapshot text.
  static PackEnvelopeOutcome applied(std::vector<PackSnapshot> s, std::vector<WorkspaceRevision> r) {
    PackEnvelopeOutcome o;
    o.kind = Kind::Applied;
    o.snapshots = std::move(s);
    o.records = std::move(r);
    return o;
  }
  // The pack is optional, for a refusal that names no single pack. current_rev stays 0 here and
  // says nothing about the stored revision.
  static PackEnvelopeOutcome refused(std::optional<std::string> pack, PackRefusal why,
                                     std::optional<PackSnapshot> snap = std::nullopt) {
    PackEnvelopeOutcome o;
    o.kind = Kind::Refused;
    o.pack_id = std::move(pack);
    o.reason = why;
    o.snapshot = std::move(snap);
    return o;
  }
  // The reason stays at its default Invalid in a conflict, so it must not be read as a refusal;
  // for example conflict("p", 7) gives current_rev 7, no snapshot and an unused reason.
  static PackEnvelopeOutcome conflict(std::optional<std::string> pack, std::int64_t current,
                                      std::optional<PackSnapshot> snap = std::nullopt) {
    PackEnvelopeOutcome o;
    o.kind = Kind::Conflict;
    o.pack_id = std::move(pack);
    o.current_rev = current;
    o.snapshot = std::move(snap);
    return o;
  }
};
std::string_view envelope_kind_word(PackEnvelopeOutcome::Kind k);

// Starts as a refusal, so an outcome returned before it is filled in cannot pass for a held lease.
// The renew and release outcomes start the same way.
struct PackLeaseAcquireOutcome {
  enum class Kind { Held, HeldByOther, Refused };
  Kind kind = Kind::Refused;
  std::int64_t fencing_token = 0;
  std::int64_t expires_at_ms = 0;
  std::optional<PackLeaseRow> holder;
  PackRefusal reason = PackRefusal::Invalid;
};

// Has a new expiry but no fencing token: the token is the one the renew request named.
struct PackLeaseRenewOutcome {
  enum class Kind { Ok, Lost, Refused };
  Kind kind = Kind::Refused;
  std::int64_t expires_at_ms = 0;
  std::optional<PackLeaseRow> holder;
  PackRefusal reason = PackRefusal::Invalid;
};

struct PackLeaseReleaseOutcome {
  enum class Kind { Released, NotHolder, Refused };
  Kind kind = Kind::Refused;
  std::optional<PackLeaseRow> holder;
  PackRefusal reason = PackRefusal::Invalid;
};

// ---- writers (compact unless a layout is given)

void write_pack_row(std::string& out, const PackRow& r, wire::Layout layout = wire::Layout::Compact, int level = 0);
// The write_ functions take the target string from the caller, while the _json functions return a
// string of their own.
void write_workspace_row(std::string& out, const WorkspaceRow& r);
void write_lease_row(std::string& out, const PackLeaseRow& r);
void write_snapshot(std::string& out, const PackSnapshot& s);

std::string pack_rows_json(const std::vector<PackRow>& rows);
// The parking file's layout: two-space indents, one member per line.
std::string pack_rows_pretty(const std::vector<PackRow>& rows);
std::string workspace_rows_json(const std::vector<WorkspaceRow>& rows);
std::string lease_rows_json(const std::vector<PackLeaseRow>& rows);
std::string effect_rows_json(const std::vector<PackEffectRow>& rows);
std::string snapshot_json(const PackSnapshot& s);
// Takes the whole variant, so a new alternative in PackCommitOutcome needs its own answer here
// too.
std::string commit_outcome_json(const PackCommitOutcome& o);
std::string envelope_outcome_json(const PackEnvelopeOutcome& o);
std::string acquire_outcome_json(const PackLeaseAcquireOutcome& o);
std::string renew_outcome_json(const PackLeaseRenewOutcome& o);
std::string release_outcome_json(const PackLeaseReleaseOutcome& o);
// [updated_at,save_seq] or null.
std::string probe_pair_json(const std::optional<std::pair<std::int64_t, std::int64_t>>& p);

}  // namespace halm::storage
