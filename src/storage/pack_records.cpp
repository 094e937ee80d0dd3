/*
 * Maps the pack records to their outer shapes: database columns, incoming requests and outgoing
 * JSON. Row specs give the SQL reads both their column names and the fields to fill. Record specs
 * decode requests and are nested through the kind functions; they settle which fields must be
 * there and of what type, while limits such as a negative revision are left to the code that
 * carries out the request. The writers append JSON to a string, and the outcome functions begin
 * with an outcome word that tells which members follow. The specs are function-local statics,
 * built on first use and shared from then on.
 */
#include "storage/pack_records.h"

#include <array>

#include "common/try.h"

namespace halm::storage {

namespace w = halm::wire;

// ---- rows

const sql::RowSpec<PackRow>& pack_row_columns() {
  // select_list() is made from these names, so a column added here enters every SELECT built on
  // this spec and must exist in the table. last_effect_id is not mapped; it reaches callers
  // through PackSnapshot instead.
  static const auto spec = sql::RowSpec<PackRow>()
                               .col("ws_id", &PackRow::ws_id)
                               .col("pack_id", &PackRow::pack_id)
                               .col("canvas_type", &PackRow::canvas_type)
                               .col("title", &PackRow::title)
                               .col("updated_at", &PackRow::updated_at)
                               .col("save_seq", &PackRow::save_seq)
                               .col("content", &PackRow::content)
                               .col("revision", &PackRow::revision)
                               .col("deleted", &PackRow::deleted);
  return spec;
}

const sql::RowSpec<WorkspaceRow>& workspace_row_columns() {
  // item_order, context_files, files and trail are handled as plain text on the way in and out;
  // nothing here looks inside them.
  static const auto spec = sql::RowSpec<WorkspaceRow>()
                               .col("ws_id", &WorkspaceRow::ws_id)
                               .col("title", &WorkspaceRow::title)
                               .col("canvas_type", &WorkspaceRow::canvas_type)
                               .col("item_order", &WorkspaceRow::item_order)
                               .col("context_files", &WorkspaceRow::context_files)
                               .col("files", &WorkspaceRow::files)
                               .col("save_seq", &WorkspaceRow::save_seq)
                               .col("saved_at", &WorkspaceRow::saved_at)
                               .col("updated_at", &WorkspaceRow::updated_at)
                               .col("schema_version", &WorkspaceRow::schema_version)
                               .col("current_pack_id", &WorkspaceRow::current_pack_id)
                               .col("trail", &WorkspaceRow::trail)
                               .col("revision", &WorkspaceRow::revision);
  return spec;
}

const sql::RowSpec<PackLeaseRow>& lease_row_columns() {
  // target_id is left out because it can be rebuilt from pack_id. A vacated row holds NULL in
  // run_id and instance_id, so those two fields have to be able to hold none.
  static const auto spec = sql::RowSpec<PackLeaseRow>()
                               .col("ws_id", &PackLeaseRow::ws_id)
                               .col("pack_id", &PackLeaseRow::pack_id)
                               .col("run_id", &PackLeaseRow::run_id)
                               .col("instance_id", &PackLeaseRow::instance_id)
                               .col("fencing_token", &PackLeaseRow::fencing_token)
                               .col("acquired_at_ms", &PackLeaseRow::acquired_at_ms)
                               .col("expires_at_ms", &PackLeaseRow::expires_at_ms);
  return spec;
}

const sql::RowSpec<PackEffectRow>& effect_row_columns() {
  // These are the same four columns that effect_rows_json writes, so a column meant for that
  // listing has to be added in both places.
  static const auto spec = sql::RowSpec<PackEffectRow>()
                               .col("effect_id", &PackEffectRow::effect_id)
                               .col("plan_version", &PackEffectRow::plan_version)
                               .col("revision", &PackEffectRow::revision)
                               .col("superseded", &PackEffectRow::superseded);
  return spec;
}

const sql::RowSpec<EffectSlotRow>& effect_slot_row_columns() {
  static const auto spec = sql::RowSpec<EffectSlotRow>()
                               .col("plan_version", &EffectSlotRow::plan_version)
                               .col("effect_id", &EffectSlotRow::effect_id);
  return spec;
}

const sql::RowSpec<EffectHitRow>& effect_hit_row_columns() {
  // Reads mutation_hash, which the effect listing above neither maps nor writes out.
  static const auto spec = sql::RowSpec<EffectHitRow>()
                               .col("revision", &EffectHitRow::revision)
                               .col("mutation_hash", &EffectHitRow::mutation_hash)
                               .col("superseded", &EffectHitRow::superseded);
  return spec;
}

// ---- readers

namespace {

// An optional field that an array may also leave off (absent = none).
template <class M>
w::Kind<std::optional<M>> opt(w::Kind<M> k) {
  // This wraps the value only. Leaving the field out is allowed by the defaulted() call that its
  // users pair with it, so an optional kind under required() would still have to be present.
  return w::optional(std::move(k));
}

const w::RecordSpec<PackRow>& pack_row_spec() {
  // The order of these calls is also the order of values in array input. The two defaulted fields
  // stand last, so an array of the seven required values still decodes, with revision 0 and
  // deleted 0.
  static const auto s = w::RecordSpec<PackRow>("PackRow")
                            .required("ws_id", &PackRow::ws_id, w::text())
                            .required("pack_id", &PackRow::pack_id, w::text())
                            .required("canvas_type", &PackRow::canvas_type, w::text())
                            .required("title", &PackRow::title, w::text())
                            .required("updated_at", &PackRow::updated_at, w::i64())
                            .required("save_seq", &PackRow::save_seq, w::i64())
                            .required("content", &PackRow::content, w::text())
                            .defaulted("revision", &PackRow::revision, w::i64(), std::int64_t{0})
                            .defaulted("deleted", &PackRow::deleted, w::i64(), std::int64_t{0});
  return s;
}

const w::RecordSpec<WorkspaceRow>& workspace_row_spec() {
  // Eleven fields are required. Input that lacks the last two decodes with an empty trail and
  // revision 0, so a new field should go at the end with a default if shorter arrays are to stay
  // readable.
  static const auto s = w::RecordSpec<WorkspaceRow>("WorkspaceRow")
                            .required("ws_id", &WorkspaceRow::ws_id, w::text())
                            .required("title", &WorkspaceRow::title, w::text())
                            .required("canvas_type", &WorkspaceRow::canvas_type, w::text())
                            .required("item_order", &WorkspaceRow::item_order, w::text())
                            .required("context_files", &WorkspaceRow::context_files, w::text())
                            .required("files", &WorkspaceRow::files, w::text())
                            .required("save_seq", &WorkspaceRow::save_seq, w::i64())
                            .required("saved_at", &WorkspaceRow::saved_at, w::i64())
                            .required("updated_at", &WorkspaceRow::updated_at, w::i64())
                            .required("schema_version", &WorkspaceRow::schema_version, w::i64())
                            .required("current_pack_id", &WorkspaceRow::current_pack_id, w::text())
                            .defaulted("trail", &WorkspaceRow::trail, w::text(), std::string())
                            .defaulted("revision", &WorkspaceRow::revision, w::i64(), std::int64_t{0});
  return s;
}

const w::RecordSpec<PackMetaDelta>& meta_delta_spec() {
  // Nothing is required, so an empty object is a valid delta. None and a value stay apart: a title
  // left out is none, while an empty title is a title that was given.
  static const auto s =
      w::RecordSpec<PackMetaDelta>("PackMetaDelta")
          .defaulted("title", &PackMetaDelta::title, opt(w::text()), std::optional<std::string>())
          .defaulted("canvas_type", &PackMetaDelta::canvas_type, opt(w::text()), std::optional<std::string>())
          .defaulted("updated_at", &PackMetaDelta::updated_at, opt(w::i64()), std::optional<std::int64_t>());
  return s;
}

const w::RecordSpec<PackSchemaDelta>& schema_delta_spec() {
  // Both versions follow the pattern of the meta delta: one left out stays none and does not turn
  // into 0.
  static const auto s = w::RecordSpec<PackSchemaDelta>("PackSchemaDelta")
                            .defaulted("schema_version", &PackSchemaDelta::schema_version, opt(w::i64()),
                                       std::optional<std::int64_t>())
                            .defaulted("min_reader_version", &PackSchemaDelta::min_reader_version, opt(w::i64()),
                                       std::optional<std::int64_t>());
  return s;
}

const w::RecordSpec<LeaseFence>& lease_fence_spec() {
  // Run and token come together or the fence fails to decode. They are the same pair that lease
  // renewal and release match on.
  static const auto s = w::RecordSpec<LeaseFence>("LeaseFence")
                            .required("run_id", &LeaseFence::run_id, w::text())
                            .required("fencing_token", &LeaseFence::fencing_token, w::i64());
  return s;
}

const w::RecordSpec<PackCommitEffectWire>& effect_spec() {
  // An effect is complete or absent: the commit request may leave it out, but once given it needs
  // all three parts.
  static const auto s = w::RecordSpec<PackCommitEffectWire>("PackCommitEffectWire")
                            .required("owner_run_id", &PackCommitEffectWire::owner_run_id, w::text())
                            .required("op_id", &PackCommitEffectWire::op_id, w::text())
                            .required("plan_version", &PackCommitEffectWire::plan_version, w::i64());
  return s;
}

// The fields of a mode that carries the revision the writer last saw.
template <ModeKind K>
struct ModeWithRev {
  std::int64_t expected_rev = 0;
  // The implicit conversion turns a decoded variant into the CommitMode the tagged spec yields.
  // The kind is fixed by the template argument and only the number comes from the input, so an
  // update with expected_rev 7 becomes CommitMode(Update, 7).
  operator CommitMode() const { return CommitMode(K, expected_rev); }
};

// expected_rev has no default, so an update, resurrect or tombstone without it fails to decode and
// does not quietly run against revision 0.
template <ModeKind K>
w::RecordSpec<ModeWithRev<K>> mode_with_rev(std::string_view variant) {
  return w::RecordSpec<ModeWithRev<K>>::variant_of("PackCommitModeWire", variant)
      .required("expected_rev", &ModeWithRev<K>::expected_rev, w::i64());
}

const w::TaggedSpec<CommitMode>& mode_spec() {
  // The `mode` member picks the variant, as in {"mode":"update","expected_rev":7}. create_absent
  // has no earlier revision to compare with, so it is a fixed value with 0, and its flag lets
  // surplus array elements pass.
  static const auto s = [] {
    w::TaggedSpec<CommitMode> t("PackCommitModeWire", "mode");
    t.variant("update", mode_with_rev<ModeKind::Update>("Update"))
        .unit("create_absent", CommitMode(ModeKind::CreateAbsent, 0), /*ignore_extra_elements=*/true)
        .variant("resurrect", mode_with_rev<ModeKind::Resurrect>("Resurrect"))
        .variant("tombstone", mode_with_rev<ModeKind::Tombstone>("Tombstone"));
    return t;
  }();
  return s;
}

const w::RecordSpec<PackEnvelopeRecord>& envelope_record_spec() {
  // The workspace row is nested with its full spec, so its required fields are required here too.
  // An expected_rev left out stays none, which differs from 0; move_in_tx tests its sign only when
  // it is there.
  static const auto s = w::RecordSpec<PackEnvelopeRecord>("PackEnvelopeRecord")
                            .required("row", &PackEnvelopeRecord::row, w::record(workspace_row_spec()))
                            .defaulted("expected_rev", &PackEnvelopeRecord::expected_rev, opt(w::i64()),
                                       std::optional<std::int64_t>());
  return s;
}

const w::RecordSpec<PackMoveBody>& move_body_spec() {
  // All four are required because the move writes them in one UPDATE. A partial body is rejected
  // at decoding and cannot blank the columns it left out.
  static const auto s = w::RecordSpec<PackMoveBody>("PackMoveBody")
                            .required("title", &PackMoveBody::title, w::text())
                            .required("canvas_type", &PackMoveBody::canvas_type, w::text())
                            .required("updated_at", &PackMoveBody::updated_at, w::i64())
                            .required("content", &PackMoveBody::content, w::text());
  return s;
}

}  // namespace

// These make the specs above usable outside this unit and as parts of larger specs. The specs are
// statics, so a kind stays usable however long its holder keeps it.
w::Kind<PackRow> pack_row_kind() { return w::record(pack_row_spec()); }
w::Kind<WorkspaceRow> workspace_row_kind() { return w::record(workspace_row_spec()); }
w::Kind<PackMetaDelta> meta_delta_kind() { return w::record(meta_delta_spec()); }
w::Kind<PackSchemaDelta> schema_delta_kind() { return w::record(schema_delta_spec()); }
w::Kind<LeaseFence> lease_fence_kind() { return w::record(lease_fence_spec()); }
w::Kind<PackCommitEffectWire> effect_wire_kind() { return w::record(effect_spec()); }
w::Kind<CommitMode> commit_mode_kind() { return w::tagged(mode_spec()); }
w::Kind<PackEnvelopeRecord> envelope_record_kind() { return w::record(envelope_record_spec()); }
w::Kind<PackMoveBody> move_body_kind() { return w::record(move_body_spec()); }
w::Kind<std::vector<PackRow>> pack_rows_kind() { return w::list(pack_row_kind()); }

// Read by key or by position alike: content, effect and the two deltas may be
// left out, so a short array first misses `writer_version` (position 7).
w::Kind<PackCommitRequest> commit_request_kind() {
  using R = PackCommitRequest;
  // Two required fields follow four that have defaults. By key those four may simply be missing,
  // but an array must fill their places so that writer_version lands at position 7 and next_seq at
  // 8, counted from 0; the lease at 9 may be dropped. The two deltas fall back to empty deltas and
  // not to none, so the commit code has no missing delta to test for.
  static const auto s = w::RecordSpec<R>("PackCommitRequest")
                            .required("ws_id", &R::ws_id, w::text())
                            .required("pack_id", &R::pack_id, w::text())
                            .required("mode", &R::mode, commit_mode_kind())
                            .defaulted("content", &R::content, opt(w::text()), std::optional<std::string>())
                            .defaulted("effect", &R::effect, opt(effect_wire_kind()), std::optional<PackCommitEffectWire>())
                            .defaulted("meta_delta", &R::meta_delta, meta_delta_kind(), PackMetaDelta{})
                            .defaulted("schema_delta", &R::schema_delta, schema_delta_kind(), PackSchemaDelta{})
                            .required("writer_version", &R::writer_version, w::i64())
                            .required("next_seq", &R::next_seq, w::i64())
                            .defaulted("lease", &R::lease, opt(lease_fence_kind()), std::optional<LeaseFence>());
  return w::record(s);
}

w::Kind<PackEnvelopeItem> envelope_item_kind() {
  // An item has no workspace and no writer version of its own; both stand once in the enclosing
  // request and hold for the whole list. It also has no place for an effect or a schema delta,
  // unlike a single commit.
  static const auto s =
      w::RecordSpec<PackEnvelopeItem>("PackEnvelopeItem")
          .required("pack_id", &PackEnvelopeItem::pack_id, w::text())
          .required("mode", &PackEnvelopeItem::mode, commit_mode_kind())
          .defaulted("content", &PackEnvelopeItem::content, opt(w::text()), std::optional<std::string>())
          .defaulted("meta_delta", &PackEnvelopeItem::meta_delta, meta_delta_kind(), PackMetaDelta{})
          .required("next_seq", &PackEnvelopeItem::next_seq, w::i64())
          .defaulted("lease", &PackEnvelopeItem::lease, opt(lease_fence_kind()), std::optional<LeaseFence>());
  return w::record(s);
}

w::Kind<PackEnvelopeRequest> envelope_request_kind() {
  // Only ws_id is required, so a request with neither record nor items decodes. writer_version
  // falls back to 0 here, whereas a single commit has to state it.
  static const auto s =
      w::RecordSpec<PackEnvelopeRequest>("PackEnvelopeRequest")
          .required("ws_id", &PackEnvelopeRequest::ws_id, w::text())
          .defaulted("writer_version", &PackEnvelopeRequest::writer_version, w::i64(), std::int64_t{0})
          .defaulted("record", &PackEnvelopeRequest::record, opt(envelope_record_kind()),
                     std::optional<PackEnvelopeRecord>())
          .defaulted("items", &PackEnvelopeRequest::items, w::list(envelope_item_kind()),
                     std::vector<PackEnvelopeItem>{});
  return w::record(s);
}

w::Kind<PackMoveEnvelopeRequest> move_envelope_request_kind() {
  using R = PackMoveEnvelopeRequest;
  // Without a body the move keeps the pack's title, type, time and content. Each of the two
  // workspace records may carry its own expected revision beside the pack's. Negative numbers pass
  // the decoding and are refused by move_in_tx.
  static const auto s =
      w::RecordSpec<R>("PackMoveEnvelopeRequest")
          .required("from_ws_id", &R::from_ws_id, w::text())
          .required("from_pack_id", &R::from_pack_id, w::text())
          .required("to_ws_id", &R::to_ws_id, w::text())
          .required("to_pack_id", &R::to_pack_id, w::text())
          .required("save_seq", &R::save_seq, w::i64())
          .required("expected_rev", &R::expected_rev, w::i64())
          .defaulted("body", &R::body, opt(move_body_kind()), std::optional<PackMoveBody>())
          .defaulted("from_meta", &R::from_meta, opt(envelope_record_kind()), std::optional<PackEnvelopeRecord>())
          .defaulted("to_meta", &R::to_meta, opt(envelope_record_kind()), std::optional<PackEnvelopeRecord>());
  return w::record(s);
}

w::Kind<PackMoveRequest> move_request_kind() {
  using R = PackMoveRequest;
  // Differs from the envelope form in two ways: there is no expected_rev for the pack, and the
  // workspace records are plain rows without an expected revision beside them. A caller of this
  // form therefore does not say which pack revision it last saw.
  static const auto s =
      w::RecordSpec<R>("PackMoveRequest")
          .required("from_ws_id", &R::from_ws_id, w::text())
          .required("from_pack_id", &R::from_pack_id, w::text())
          .required("to_ws_id", &R::to_ws_id, w::text())
          .required("to_pack_id", &R::to_pack_id, w::text())
          .required("save_seq", &R::save_seq, w::i64())
          .defaulted("body", &R::body, opt(move_body_kind()), std::optional<PackMoveBody>())
          .defaulted("from_meta", &R::from_meta, opt(workspace_row_kind()), std::optional<WorkspaceRow>())
          .defaulted("to_meta", &R::to_meta, opt(workspace_row_kind()), std::optional<WorkspaceRow>());
  return w::record(s);
}

w::Kind<PackDeleteWorkspaceRequest> delete_workspace_request_kind() {
  using R = PackDeleteWorkspaceRequest;
  // The caller has to state the revision it saw, while the time may be left out and then stays
  // none.
  static const auto s = w::RecordSpec<R>("PackDeleteWorkspaceRequest")
                            .required("ws_id", &R::ws_id, w::text())
                            .required("expected_rev", &R::expected_rev, w::i64())
                            .required("next_seq", &R::next_seq, w::i64())
                            .defaulted("updated_at", &R::updated_at, opt(w::i64()), std::optional<std::int64_t>());
  return w::record(s);
}

w::Kind<PackLeaseAcquireRequest> lease_acquire_request_kind() {
  using R = PackLeaseAcquireRequest;
  // now_ms is supplied by the requester. lease_acquire compares and stores that value and reads no
  // clock, so expiry is judged by the times callers send: now 1000 with ttl 30000 is stored as
  // 31000.
  static const auto s = w::RecordSpec<R>("PackLeaseAcquireRequest")
                            .required("ws_id", &R::ws_id, w::text())
                            .required("pack_id", &R::pack_id, w::text())
                            .required("run_id", &R::run_id, w::text())
                            .required("instance_id", &R::instance_id, w::text())
                            .required("ttl_ms", &R::ttl_ms, w::i64())
                            .required("now_ms", &R::now_ms, w::i64());
  return w::record(s);
}

w::Kind<PackLeaseRenewRequest> lease_renew_request_kind() {
  using R = PackLeaseRenewRequest;
  // No instance_id is asked for, because renewal matches on run and token alone. The token is the
  // one handed out by the acquire.
  static const auto s = w::RecordSpec<R>("PackLeaseRenewRequest")
                            .required("ws_id", &R::ws_id, w::text())
                            .required("pack_id", &R::pack_id, w::text())
                            .required("run_id", &R::run_id, w::text())
                            .required("fencing_token", &R::fencing_token, w::i64())
                            .required("ttl_ms", &R::ttl_ms, w::i64())
                            .required("now_ms", &R::now_ms, w::i64());
  return w::record(s);
}

w::Kind<PackLeaseReleaseRequest> lease_release_request_kind() {
  using R = PackLeaseReleaseRequest;
  // Carries no times, since a release sets the expiry to 0 whatever the hour.
  static const auto s = w::RecordSpec<R>("PackLeaseReleaseRequest")
                            .required("ws_id", &R::ws_id, w::text())
                            .required("pack_id", &R::pack_id, w::text())
                            .required("run_id", &R::run_id, w::text())
                            .required("fencing_token", &R::fencing_token, w::i64());
  return w::record(s);
}

// ---- answers

std::string_view refusal_word(PackRefusal r) {
  // Indexed by the numeric value of PackRefusal, so the words must stand in the order of its
  // enumerators. A reason inserted in the middle without its word here shifts the later ones and
  // still compiles. The size is written out as well: one word too many fails to compile, one too
  // few leaves an empty last entry.
  static constexpr std::array<std::string_view, 21> kWords = {
      "read_only",
      "gone",
      "already_exists",
      "missing",
      "revision_exhausted",
      "journal_fence_exhausted",
      "effect_payload_mismatch",
      "invalid_effect_identity",
      "invalid_slot_collision",
      "invalid_revision",
      "invalid_plan_version",
      "invalid_schema_state",
      "invalid_fence",
      "invalid",
      "workspace_gone",
      "duplicate_item",
      "destination_tombstoned",
      "lease_held",
      "lease_stale",
      "lease_workspace_mismatch",
      "lease_row_moved",
  };
  // There is no range check, so the value has to lie between 0 and 20.
  return kWords[static_cast<std::size_t>(r)];
}

std::string_view envelope_kind_word(PackEnvelopeOutcome::Kind k) {
  // Without a default label the compiler can warn when a new kind has no case. The return after
  // the switch serves a value outside the enum and reads as a refusal.
  switch (k) {
    case PackEnvelopeOutcome::Kind::Applied: return "applied";
    case PackEnvelopeOutcome::Kind::Conflict: return "conflict";
    case PackEnvelopeOutcome::Kind::Refused: return "refused";
  }
  return "refused";
}

// Layout and level are handed through so that the compact and the pretty listing share one member
// list. No end() is called, since the object is closed as the writer goes out of scope, before the
// caller goes on appending.
void write_pack_row(std::string& out, const PackRow& r, w::Layout layout, int level) {
  w::ObjectWriter o(out, layout, level);
  o.field("ws_id", r.ws_id)
      .field("pack_id", r.pack_id)
      .field("canvas_type", r.canvas_type)
      .field("title", r.title)
      .field("updated_at", r.updated_at)
      .field("save_seq", r.save_seq)
      .field("content", r.content)
      .field("revision", r.revision)
      .field("deleted", r.deleted);
}

// The text members, item_order and files among them, go out as JSON strings even where their
// content may itself be structured; a reader has to parse them separately.
void write_workspace_row(std::string& out, const WorkspaceRow& r) {
  w::ObjectWriter o(out);
  o.field("ws_id", r.ws_id)
      .field("title", r.title)
      .field("canvas_type", r.canvas_type)
      .field("item_order", r.item_order)
      .field("context_files", r.context_files)
      .field("files", r.files)
      .field("save_seq", r.save_seq)
      .field("saved_at", r.saved_at)
      .field("updated_at", r.updated_at)
      .field("schema_version", r.schema_version)
      .field("current_pack_id", r.current_pack_id)
      .field("trail", r.trail)
      .field("revision", r.revision);
}

// Serves both the lease listing and the holder in lease answers, so the two show the same seven
// members. Changing one changes the other.
void write_lease_row(std::string& out, const PackLeaseRow& r) {
  w::ObjectWriter o(out);
  o.field("ws_id", r.ws_id)
      .field("pack_id", r.pack_id)
      .field("run_id", r.run_id)
      .field("instance_id", r.instance_id)
      .field("fencing_token", r.fencing_token)
      .field("acquired_at_ms", r.acquired_at_ms)
      .field("expires_at_ms", r.expires_at_ms);
}

// commit_outcome_json sizes its buffer from the text members listed here. A new text member
// belongs in snapshot_text_bytes too; forgetting it costs a reallocation, not a wrong answer.
void write_snapshot(std::string& out, const PackSnapshot& s) {
  w::ObjectWriter o(out);
  o.field("ws_id", s.ws_id)
      .field("pack_id", s.pack_id)
      .field("revision", s.revision)
      .field("deleted", s.deleted)
      .field("content", s.content)
      .field("title", s.title)
      .field("canvas_type", s.canvas_type)
      .field("updated_at", s.updated_at)
      .field("save_seq", s.save_seq)
      .field("last_effect_id", s.last_effect_id)
      .field("schema_version", s.schema_version)
      .field("min_reader_version", s.min_reader_version);
}

namespace {

// `write` appends one element to the string it is given, and the array writer takes care of what
// stands between elements. An empty vector gives an empty array, not null.
template <class T, class F>
std::string json_list(const std::vector<T>& rows, F write) {
  std::string out;
  w::ArrayWriter a(out);
  for (const auto& r : rows) a.item_with([&](std::string& o, w::Layout, int) { write(o, r); });
  // The array has to be closed before the return, because the writer is destroyed only after the
  // result has been made.
  a.end();
  return out;
}

// Merges several lambdas into one callable with an overload for each answer type, for use with
// std::visit. If an answer type joins the variant and no lambda accepts it, the visit does not
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Counts raw text lengths only. Numbers, member names and punctuation are covered by the fixed
// allowance that the caller adds.
std::size_t snapshot_text_bytes(const PackSnapshot& s) {
  return s.ws_id.size() + s.pack_id.size() + s.content.size() + s.title.size() + s.canvas_type.size() +
         (s.last_effect_id ? s.last_effect_id->size() : 0);
}
// With this overload one generic lambda can size answers whose snapshot is a plain value and those
// where it may be absent, which count as 0.
std::size_t snapshot_text_bytes(const std::optional<PackSnapshot>& s) { return s ? snapshot_text_bytes(*s) : 0; }

// This overload has a snapshot in hand and never writes null; the one below adds that case. The
// overload is chosen by the type of the answer's field, so the branches of the outcome writers
// look the same for both.
void snapshot_or_null(w::ObjectWriter& o, std::string_view key, const PackSnapshot& s) {
  o.field_with(key, [&](std::string& out, w::Layout, int) { write_snapshot(out, s); });
}
void snapshot_or_null(w::ObjectWriter& o, std::string_view key, const std::optional<PackSnapshot>& s) {
  if (s) snapshot_or_null(o, key, *s);
  else o.field_null(key);
}

// The holder key is written in either case, so a reader can tell "nobody holds it" by null without
// testing for a missing member.
void holder_or_null(w::ObjectWriter& o, const std::optional<PackLeaseRow>& h) {
  if (h) o.field_with("holder", [&](std::string& out, w::Layout, int) { write_lease_row(out, *h); });
  else o.field_null("holder");
}

}  // namespace

std::string pack_rows_json(const std::vector<PackRow>& rows) {
  return json_list(rows, [](std::string& o, const PackRow& r) { write_pack_row(o, r); });
}

std::string pack_rows_pretty(const std::vector<PackRow>& rows) {
  std::string out;
  w::ArrayWriter a(out, w::Layout::Pretty, 0);
  // The level comes from the array writer, so each row is indented one step inside the list and
  // not from the margin.
  for (const auto& r : rows)
    a.item_with([&](std::string& o, w::Layout layout, int level) { write_pack_row(o, r, layout, level); });
  a.end();
  return out;
}

std::string workspace_rows_json(const std::vector<WorkspaceRow>& rows) {
  return json_list(rows, [](std::string& o, const WorkspaceRow& r) { write_workspace_row(o, r); });
}

std::string lease_rows_json(const std::vector<PackLeaseRow>& rows) {
  return json_list(rows, [](std::string& o, const PackLeaseRow& r) { write_lease_row(o, r); });
}

std::string effect_rows_json(const std::vector<PackEffectRow>& rows) {
  return json_list(rows, [](std::string& out, const PackEffectRow& r) {
    w::ObjectWriter o(out);
    o.field("effect_id", r.effect_id)
        .field("plan_version", r.plan_version)
        .field("revision", r.revision)
        .field("superseded", r.superseded);
  });
}

std::string snapshot_json(const PackSnapshot& s) {
  std::string out;
  write_snapshot(out, s);
  return out;
}

std::string commit_outcome_json(const PackCommitOutcome& oc) {
  std::string out;
  // Room for the whole answer unless its texts need escapes: the member names,
  // punctuation and numbers stay under 512 bytes.
  std::visit([&](const auto& a) { out.reserve(512 + snapshot_text_bytes(a.snapshot)); }, oc);
  // The writer starts only after the reserve, so the opening of the object already goes into the
  // enlarged buffer.
  w::ObjectWriter o(out);
  // Every branch writes the outcome word first and a snapshot member as well. The numbers differ:
  // generation belongs to an applied commit, current_rev to a superseded or conflicting one, and a
  // refusal gives a reason instead.
  std::visit(Overloaded{
                 [&](const CommitApplied& a) {
                   o.field("outcome", "applied");
                   snapshot_or_null(o, "snapshot", a.snapshot);
                   o.field("generation", a.generation);
                 },
                 [&](const CommitAlreadyApplied& a) {
                   // Uses committed_rev and not current_rev, so a reader cannot mistake the
                   // revision of the earlier commit for that of the row now.
                   o.field("outcome", "already_applied").field("committed_rev", a.committed_rev);
                   snapshot_or_null(o, "snapshot", a.snapshot);
                 },
                 [&](const CommitSuperseded& a) {
                   o.field("outcome", "superseded").field("current_rev", a.current_rev);
                   snapshot_or_null(o, "snapshot", a.snapshot);
                 },
                 [&](const CommitConflict& a) {
                   o.field("outcome", "conflict").field("current_rev", a.current_rev);
                   snapshot_or_null(o, "snapshot", a.snapshot);
                 },
                 [&](const CommitRefused& a) {
                   o.field("outcome", "refused").field("reason", refusal_word(a.reason));
                   snapshot_or_null(o, "snapshot", a.snapshot);
                 },
             },
             oc);
  o.end();
  return out;
}

std::string envelope_outcome_json(const PackEnvelopeOutcome& oc) {
  using K = PackEnvelopeOutcome::Kind;
  std::string out;
  w::ObjectWriter o(out);
  o.field("outcome", envelope_kind_word(oc.kind));
  switch (oc.kind) {
    case K::Applied: {
      // json_list returns finished JSON, so it is put in raw; as an ordinary string field it would
      // be quoted and escaped.
      o.field_raw("snapshots", json_list(oc.snapshots, [](std::string& s, const PackSnapshot& x) {
                    write_snapshot(s, x);
                  }));
      // Gives just the id and new revision of each workspace record written, not the rows, which
      // the sender already has.
      o.field_raw("records", json_list(oc.records, [](std::string& s, const WorkspaceRevision& r) {
                    w::ObjectWriter(s).field("ws_id", r.ws_id).field("revision", r.revision).end();
                  }));
      break;
    }
    case K::Conflict:
      // pack_id names the pack at which the request stopped, and current_rev is the revision found
      // there, which the sender needs for another try.
      o.field("pack_id", oc.pack_id).field("current_rev", oc.current_rev);
      snapshot_or_null(o, "snapshot", oc.snapshot);
      break;
    case K::Refused:
      // pack_id may be none here: move_in_tx gives none when the destination workspace is gone,
      // but names the pack when a lease stands in the way.
      o.field("pack_id", oc.pack_id).field("reason", refusal_word(oc.reason));
      snapshot_or_null(o, "snapshot", oc.snapshot);
      break;
  }
  o.end();
  return out;
}

std::string acquire_outcome_json(const PackLeaseAcquireOutcome& oc) {
  using K = PackLeaseAcquireOutcome::Kind;
  std::string out;
  w::ObjectWriter o(out);
  switch (oc.kind) {
    case K::Held:
      // The token must be kept by the caller, since renewal and release match on it and no other
      // answer hands it out again on success.
      o.field("outcome", "held").field("fencing_token", oc.fencing_token).field("expires_at_ms", oc.expires_at_ms);
      break;
    case K::HeldByOther:
      // The holder row includes its expiry, so the caller can see from when on a new attempt may
      // succeed. With expires_at_ms 1500 that is 1501.
      o.field("outcome", "held_by_other");
      holder_or_null(o, oc.holder);
      break;
    case K::Refused: o.field("outcome", "refused").field("reason", refusal_word(oc.reason)); break;
  }
  o.end();
  return out;
}

std::string renew_outcome_json(const PackLeaseRenewOutcome& oc) {
  using K = PackLeaseRenewOutcome::Kind;
  std::string out;
  w::ObjectWriter o(out);
  switch (oc.kind) {
    // The token is not repeated, because a renewal moves the expiry and leaves the token as it
    // was.
    case K::Ok: o.field("outcome", "ok").field("expires_at_ms", oc.expires_at_ms); break;
    case K::Lost:
      // A null holder means the row is vacant or absent, so a fresh acquire may be worth trying. A
      // holder naming the caller's own run means that run has acquired again under a newer token.
      o.field("outcome", "lost");
      holder_or_null(o, oc.holder);
      break;
    case K::Refused: o.field("outcome", "refused").field("reason", refusal_word(oc.reason)); break;
  }
  o.end();
  return out;
}

std::string release_outcome_json(const PackLeaseReleaseOutcome& oc) {
  using K = PackLeaseReleaseOutcome::Kind;
  std::string out;
  w::ObjectWriter o(out);
  switch (oc.kind) {
    case K::Released: o.field("outcome", "released"); break;
    case K::NotHolder:
      // Releasing the same lease a second time ends here with a null holder, provided nobody has
      // acquired it in between.
      o.field("outcome", "not_holder");
      holder_or_null(o, oc.holder);
      break;
    case K::Refused: o.field("outcome", "refused").field("reason", refusal_word(oc.reason)); break;
  }
  o.end();
  return out;
}

std::string probe_pair_json(const std::optional<std::pair<std::int64_t, std::int64_t>>& p) {
  // None stands for a pack that is absent or tombstoned. Otherwise the pair keeps the order of
  // probe_pack, updated_at before save_seq, so 1700 and 4 give [1700,4]; two integers need no
  // escaping, so no writer is used.
  if (!p) return "null";
  return "[" + std::to_string(p->first) + "," + std::to_string(p->second) + "]";
}

}  // namespace halm::storage
