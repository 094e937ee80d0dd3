// The record toolkit, shown on records of the packs store, the run journal,
// the project state file and the renderer's IR, each declared the way its
// subsystem declares it.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/record.h"
#include "common/wire.h"

using namespace halm::wire;

namespace {

// A text that does not parse is recorded as a failure without stopping the test, and an empty
// default Value goes on to the caller. Texts handed in here must therefore be well-formed JSON;
// rows about syntax errors go through text_error_of instead.
Value json(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : Value();
}

// Folds success and failure into one string, so a table row can expect either "ok" or an exact
// message. The value is parsed before the record is read, so the messages expected from here carry
// no line and column. With Members::InOrder a repeated key is refused, while Members::ByKey sees
// one value per key.
template <class T>
std::string error_of(const Kind<T>& kind, std::string_view text, Members m = Members::InOrder) {
  auto r = read_value(kind, json(text), m);
  return r ? std::string("ok") : r.error();
}

// Hands the raw text to read_text, which parses and reads the record in one go. Syntax errors thus
// come back as results beside record faults, and the expected messages end in the line and column
// where reading stopped.
template <class T>
std::string text_error_of(const Kind<T>& kind, std::string_view text) {
  auto r = read_text(kind, text);
  return r ? std::string("ok") : r.error();
}

// ---- packs store records (snake_case keys, object or array form)

struct WorkspaceRow {
  std::string ws_id, title, canvas_type, item_order, context_files, files;
  std::int64_t save_seq = 0, saved_at = 0, updated_at = 0, schema_version = 0;
  std::string current_pack_id, trail;
  std::int64_t revision = 0;
};

// Returns the bare spec, not a Kind, so callers wrap it in record() themselves. The order of these
// calls fixes each field's place in the array form: ws_id is element 0 and current_pack_id element
// 10. The two defaulted fields come last, so an array of 11 elements is enough, though the record
// has 13 fields.
RecordSpec<WorkspaceRow> workspace_row_spec() {
  using W = WorkspaceRow;
  return RecordSpec<W>("WorkspaceRow")
      .required("ws_id", &W::ws_id, text())
      .required("title", &W::title, text())
      .required("canvas_type", &W::canvas_type, text())
      .required("item_order", &W::item_order, text())
      .required("context_files", &W::context_files, text())
      .required("files", &W::files, text())
      .required("save_seq", &W::save_seq, i64())
      .required("saved_at", &W::saved_at, i64())
      .required("updated_at", &W::updated_at, i64())
      .required("schema_version", &W::schema_version, i64())
      .required("current_pack_id", &W::current_pack_id, text())
      .defaulted("trail", &W::trail, text())
      .defaulted("revision", &W::revision, i64());
}

// Each member is optional because an absent key and an explicit null both read as no value. A
// reader of this struct cannot tell the two apart.
struct PackMetaDelta {
  std::optional<std::string> title, canvas_type;
  std::optional<std::int64_t> updated_at;
};
struct PackSchemaDelta {
  std::optional<std::int64_t> schema_version, min_reader_version;
};
struct LeaseFence {
  std::string run_id;
  std::int64_t fencing_token = 0;
};
struct PackCommitEffectWire {
  std::string owner_run_id, op_id;
  std::int64_t plan_version = 0;
};
struct Update {
  std::int64_t expected_rev = 0;
};
// Has no members because this mode carries no revision. It is read as a unit variant, so the tag
// alone decides it.
struct CreateAbsent {};
struct Resurrect {
  std::int64_t expected_rev = 0;
};
struct Tombstone {
  std::int64_t expected_rev = 0;
};
using PackCommitModeWire = std::variant<Update, CreateAbsent, Resurrect, Tombstone>;

struct PackCommitRequest {
  std::string ws_id, pack_id;
  // A default-built variant holds its first alternative, so a fresh request starts as an Update
  // with revision 0. The field is declared required, so a successful read has replaced that
  // starting value.
  PackCommitModeWire mode;
  std::optional<std::string> content;
  std::optional<PackCommitEffectWire> effect;
  PackMetaDelta meta_delta;
  PackSchemaDelta schema_delta;
  std::int64_t writer_version = 0, next_seq = 0;
  std::optional<LeaseFence> lease;
};

// Shared by the commit request and the envelope item. All three fields are defaulted, so both {}
// and [] read as a delta with nothing set. A null in place of the whole delta is refused, because
// its users declare the field without an optional() around this kind.
Kind<PackMetaDelta> meta_delta() {
  using M = PackMetaDelta;
  return record(RecordSpec<M>("PackMetaDelta")
                    .defaulted("title", &M::title, optional(text()))
                    .defaulted("canvas_type", &M::canvas_type, optional(text()))
                    .defaulted("updated_at", &M::updated_at, optional(i64())));
}

// Both fields are required, so a lease is given whole or not at all. Leaving it out is the
// business of the enclosing record, which wraps this kind in optional().
Kind<LeaseFence> lease_fence() {
  return record(RecordSpec<LeaseFence>("LeaseFence")
                    .required("run_id", &LeaseFence::run_id, text())
                    .required("fencing_token", &LeaseFence::fencing_token, i64()));
}

// The tag is the member "mode" in an object and the first element in an array, so
// {"mode":"update","expected_rev":3} and ["update",3] read the same. The flag touches only
// create_absent in array form: when true, elements after its tag are ignored, when false they are
// refused.
Kind<PackCommitModeWire> commit_mode(bool unit_ignores_extra = true) {
  // The tag argument only supplies the type. The three structs have the same member but are
  // distinct types, so each needs its own spec and its own member pointer.
  auto rev = [](auto tag, const char* name) {
    using A = decltype(tag);
    // The name passed here is the one messages print, as in PackCommitModeWire::Resurrect, whereas
    // the lowercase name given to variant() is what the JSON must carry. Lengths leave the tag
    // out: ["resurrect"] is reported as length 0, expected 1 element.
    return RecordSpec<A>::variant_of("PackCommitModeWire", name).required("expected_rev", &A::expected_rev, i64());
  };
  // The order of these entries is the order in which the unknown-variant message lists the
  // accepted tags. Matching is by exact case, so "Update" is refused.
  return tagged(TaggedSpec<PackCommitModeWire>("PackCommitModeWire", "mode")
                    .variant("update", rev(Update{}, "Update"))
                    .unit("create_absent", CreateAbsent{}, unit_ignores_extra)
                    .variant("resurrect", rev(Resurrect{}, "Resurrect"))
                    .variant("tombstone", rev(Tombstone{}, "Tombstone")));
}

// Required fields stand after defaulted ones here, which matters in the array form: writer_version
// is element 7 and next_seq element 8, so the shortest array that reads has nine elements. Only
// lease, the last, can be dropped from the end.
Kind<PackCommitRequest> commit_request() {
  using R = PackCommitRequest;
  using E = PackCommitEffectWire;
  using S = PackSchemaDelta;
  auto effect = record(RecordSpec<E>("PackCommitEffectWire")
                           .required("owner_run_id", &E::owner_run_id, text())
                           .required("op_id", &E::op_id, text())
                           .required("plan_version", &E::plan_version, i64()));
  auto schema = record(RecordSpec<S>("PackSchemaDelta")
                           .defaulted("schema_version", &S::schema_version, optional(i64()))
                           .defaulted("min_reader_version", &S::min_reader_version, optional(i64())));
  // When an array runs out, missing defaulted elements are filled in and reading fails at the
  // first required one, whose index is the length reported. An array of four elements lacks
  // content's followers 4, 5 and 6, which have defaults, then writer_version at 7, so the message
  // says length 7, not 4.
  return record(RecordSpec<R>("PackCommitRequest")
                    .required("ws_id", &R::ws_id, text())
                    .required("pack_id", &R::pack_id, text())
                    .required("mode", &R::mode, commit_mode())
                    .defaulted("content", &R::content, optional(text()))
                    .defaulted("effect", &R::effect, optional(effect))
                    .defaulted("meta_delta", &R::meta_delta, meta_delta())
                    .defaulted("schema_delta", &R::schema_delta, schema)
                    .required("writer_version", &R::writer_version, i64())
                    .required("next_seq", &R::next_seq, i64())
                    .defaulted("lease", &R::lease, optional(lease_fence())));
}

struct PackEnvelopeRecord {
  WorkspaceRow row;
  std::optional<std::int64_t> expected_rev;
};
// Declared in the same order as the array form reads it. In ["p1",["update",3],null,[],7] the null
// is the content, the [] an empty meta delta and the 7 next_seq; the lease is left off the end.
struct PackEnvelopeItem {
  std::string pack_id;
  PackCommitModeWire mode;
  std::optional<std::string> content;
  PackMetaDelta meta_delta;
  std::int64_t next_seq = 0;
  std::optional<LeaseFence> lease;
};
struct PackEnvelopeRequest {
  std::string ws_id;
  std::int64_t writer_version = 0;
  std::optional<PackEnvelopeRecord> record;
  std::vector<PackEnvelopeItem> items;
};
struct PackMoveEnvelopeRequest {
  std::string from_ws_id, from_pack_id, to_ws_id, to_pack_id;
  std::int64_t save_seq = 0, expected_rev = 0;
  std::optional<std::string> body;  // its own record in the store; a text stands in here
  std::optional<PackEnvelopeRecord> from_meta, to_meta;
};
struct PackDeleteWorkspaceRequest {
  std::string ws_id;
  std::int64_t expected_rev = 0, next_seq = 0;
  std::optional<std::int64_t> updated_at;
};

// The row is nested under its own key and is required, while the revision may be absent or null.
// The array form is the row followed by the revision, and the row may itself be an array.
Kind<PackEnvelopeRecord> envelope_record() {
  using P = PackEnvelopeRecord;
  return record(RecordSpec<P>("PackEnvelopeRecord")
                    .required("row", &P::row, record(workspace_row_spec()))
                    .defaulted("expected_rev", &P::expected_rev, optional(i64())));
}

// Only ws_id is required and it comes first, so {"ws_id":"w1"} and ["w1"] both read whole, with
// version 0, no record and no items. The items may be left out but may not be null, since list()
// stands there without optional().
Kind<PackEnvelopeRequest> envelope_request() {
  using I = PackEnvelopeItem;
  using R = PackEnvelopeRequest;
  auto item = record(RecordSpec<I>("PackEnvelopeItem")
                         .required("pack_id", &I::pack_id, text())
                         .required("mode", &I::mode, commit_mode())
                         .defaulted("content", &I::content, optional(text()))
                         .defaulted("meta_delta", &I::meta_delta, meta_delta())
                         .required("next_seq", &I::next_seq, i64())
                         .defaulted("lease", &I::lease, optional(lease_fence())));
  return record(RecordSpec<R>("PackEnvelopeRequest")
                    .required("ws_id", &R::ws_id, text())
                    .defaulted("writer_version", &R::writer_version, i64())
                    .defaulted("record", &R::record, optional(envelope_record()))
                    .defaulted("items", &R::items, list(item)));
}

// Six required fields come before three defaulted ones, so an array needs its first six elements.
// Both meta fields take an envelope record, not a bare row; a bare row is refused for lacking
// "row".
Kind<PackMoveEnvelopeRequest> move_request() {
  using M = PackMoveEnvelopeRequest;
  return record(RecordSpec<M>("PackMoveEnvelopeRequest")
                    .required("from_ws_id", &M::from_ws_id, text())
                    .required("from_pack_id", &M::from_pack_id, text())
                    .required("to_ws_id", &M::to_ws_id, text())
                    .required("to_pack_id", &M::to_pack_id, text())
                    .required("save_seq", &M::save_seq, i64())
                    .required("expected_rev", &M::expected_rev, i64())
                    .defaulted("body", &M::body, optional(text()))
                    .defaulted("from_meta", &M::from_meta, optional(envelope_record()))
                    .defaulted("to_meta", &M::to_meta, optional(envelope_record())));
}

// Keys it does not know are skipped, so a stray member does not hide a missing one: with "zzz"
// present and next_seq absent, the missing field is still what gets reported.
Kind<PackDeleteWorkspaceRequest> delete_request() {
  using D = PackDeleteWorkspaceRequest;
  return record(RecordSpec<D>("PackDeleteWorkspaceRequest")
                    .required("ws_id", &D::ws_id, text())
                    .required("expected_rev", &D::expected_rev, i64())
                    .required("next_seq", &D::next_seq, i64())
                    .defaulted("updated_at", &D::updated_at, optional(i64())));
}

// Eleven elements, ending at current_pack_id, so trail and revision must come from their defaults.
// It is a complete JSON value because one test also splices it into a longer text as the nested
// row.
constexpr const char* kRow = R"(["w","t","c","[]","{}","{}",1,2,3,4,"p"])";

}  // namespace

TEST(PackRecords, ObjectAndArrayFormsReadTheSame) {
  auto row = record(workspace_row_spec());
  auto a = read_value(row, json(kRow));
  // ASSERT rather than EXPECT, because the lines below dereference the result and there is no
  // value to look at after a failure.
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->current_pack_id, "p");
  EXPECT_EQ(a->trail, "");
  EXPECT_EQ(a->revision, 0);
  // Carries all thirteen fields by name plus an unknown key with a nested value. That value has to
  // be skipped as a whole for the object to read.
  auto o = read_value(row, json(R"({"ws_id":"w","title":"t","canvas_type":"c","item_order":"[]",
      "context_files":"{}","files":"{}","save_seq":1,"saved_at":2,"updated_at":3,"schema_version":4,
      "current_pack_id":"p","trail":"x","revision":9,"other":[1,{}]})"));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->save_seq, 1);
  EXPECT_EQ(o->schema_version, 4);
  EXPECT_EQ(o->trail, "x");
  EXPECT_EQ(o->revision, 9);

  auto env = read_value(envelope_request(), json(R"({"ws_id":"w1"})"));
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->writer_version, 0);
  EXPECT_FALSE(env->record);
  EXPECT_TRUE(env->items.empty());
  EXPECT_TRUE(read_value(envelope_request(), json(R"(["w1"])")));

  // Forms mix at every depth.
  auto mixed = read_value(envelope_request(), json(std::string(R"({"ws_id":"w","record":[)") + kRow +
                                                   R"(,5],"items":[["p1",["update",3],null,[],7],
      {"pack_id":"p2","mode":{"mode":"create_absent"},"next_seq":8,"lease":["r",2]}]})"));
  ASSERT_TRUE(mixed) << mixed.error();
  ASSERT_TRUE(mixed->record);
  // The record was written as an array of two: element 0 is the whole row array and element 1 the
  // expected revision, 5.
  EXPECT_EQ(mixed->record->expected_rev, 5);
  ASSERT_EQ(mixed->items.size(), 2u);
  EXPECT_EQ(std::get<Update>(mixed->items[0].mode).expected_rev, 3);
  EXPECT_TRUE(std::holds_alternative<CreateAbsent>(mixed->items[1].mode));
  // The lease ["r",2] is an array inside an object item, so element 1 becomes the fencing token.
  ASSERT_TRUE(mixed->items[1].lease);
  EXPECT_EQ(mixed->items[1].lease->fencing_token, 2);
}

TEST(PackRecords, CommitRequestDefaultsAndModes) {
  // An explicit null for content reads as no value, and the unknown nested member is skipped. The
  // delta and lease keys are absent, so those fields come from their defaults.
  auto r = read_value(commit_request(), json(R"({"ws_id":"w","pack_id":"p","mode":{"mode":"update","expected_rev":7},
      "content":null,"writer_version":1,"next_seq":2,"unknown":{"x":1}})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<Update>(r->mode).expected_rev, 7);
  EXPECT_FALSE(r->content);
  EXPECT_FALSE(r->meta_delta.title);
  EXPECT_FALSE(r->schema_delta.min_reader_version);
  EXPECT_FALSE(r->lease);

  // In object form a field-less variant ignores the other members. The expected_rev given here is
  // dropped, not refused, because CreateAbsent has nowhere to put it.
  auto m = read_value(commit_mode(), json(R"({"mode":"create_absent","expected_rev":3})"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<CreateAbsent>(*m));
  auto t = read_value(commit_mode(), json(R"(["tombstone", 4])"));
  ASSERT_TRUE(t);
  EXPECT_EQ(std::get<Tombstone>(*t).expected_rev, 4);
  // The tag may stand after the variant's fields.
  auto late = read_value(commit_mode(), json(R"({"expected_rev":5,"mode":"resurrect"})"));
  ASSERT_TRUE(late);
  EXPECT_EQ(std::get<Resurrect>(*late).expected_rev, 5);
}

TEST(PackRecords, MessageTable) {
  struct Case {
    const char* what;
    // Held as a function so that each row reads its record only when the loop reaches it. Rows
    // that capture by reference use locals of this test, which outlive the loop.
    std::function<std::string()> run;
    const char* message;
  };
  // The members of a commit request that is already complete, without the outer braces. Whatever a
  // row appends is then the sole cause of the expected message.
  const std::string full_commit = R"("ws_id":"w","pack_id":"p","mode":{"mode":"update","expected_rev":1},"writer_version":1,"next_seq":2)";
  // The extra text must begin with a comma, since it is pasted straight after the last member.
  // Passing ,"next_seq":3 repeats a key that is already there, which gives the duplicate-field
  // message.
  auto commit = [&](std::string extra) { return error_of(commit_request(), "{" + full_commit + extra + "}"); };
  // Messages keep kind and range apart: 3.0 for an i64 is an invalid type, although its value is
  // whole, while an integer that is too large is an invalid value. An array that is too long is
  // reported with its real length, but one that is too short with the index of the first element
  // it needed.
  const Case cases[] = {
      {"null record", [] { return error_of(envelope_request(), "null"); },
       "invalid type: null, expected struct PackEnvelopeRequest"},
      {"number record", [] { return error_of(envelope_request(), "5"); },
       "invalid type: integer `5`, expected struct PackEnvelopeRequest"},
      {"empty array", [] { return error_of(envelope_request(), "[]"); },
       "invalid length 0, expected struct PackEnvelopeRequest with 4 elements"},
      {"long array", [] { return error_of(envelope_request(), R"(["w",0,null,[],1])"); },
       "invalid length 5, expected fewer elements in array"},
      {"commit of four", [] { return error_of(commit_request(), R"(["w","p",["create_absent"],"c"])"); },
       "invalid length 7, expected struct PackCommitRequest with 10 elements"},
      {"delete without next_seq",
       [] { return error_of(delete_request(), R"({"ws_id":"w","expected_rev":1,"zzz":true})"); },
       "missing field `next_seq`"},
      {"meta_delta null", [&] { return commit(R"(,"meta_delta":null)"); },
       "invalid type: null, expected struct PackMetaDelta"},
      {"row of ten", [] { return error_of(record(workspace_row_spec()), R"(["w","t","c","[]","{}","{}",1,2,3,4])"); },
       "invalid length 10, expected struct WorkspaceRow with 13 elements"},
      {"fraction", [] { return error_of(commit_mode(), R"({"mode":"update","expected_rev":3.0})"); },
       "invalid type: floating point `3.0`, expected i64"},
      {"above i64",
       [] { return error_of(commit_mode(), R"({"mode":"update","expected_rev":18446744073709551615})"); },
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"writer_version 2^63", [&] {
         // 9223372036854775808 is 2^63, one more than the largest i64. It still parses as an
         // integer, so the complaint is about the value, not the type.
         return error_of(commit_request(),
                         R"({"ws_id":"w","pack_id":"p","mode":["create_absent"],"writer_version":9223372036854775808,"next_seq":1})");
       },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"update without rev", [] { return error_of(commit_mode(), R"({"mode":"update"})"); },
       "missing field `expected_rev`"},
      {"capital tag", [] { return error_of(commit_mode(), R"({"mode":"Update","expected_rev":1})"); },
       "unknown variant `Update`, expected one of `update`, `create_absent`, `resurrect`, `tombstone`"},
      {"no tag", [] { return error_of(commit_mode(), R"({"expected_rev":1})"); }, "missing field `mode`"},
      {"empty mode array", [] { return error_of(commit_mode(), "[]"); }, "missing field `mode`"},
      {"tag twice", [] { return error_of(commit_mode(), R"({"mode":"update","mode":"update","expected_rev":1})"); },
       "duplicate field `mode`"},
      {"tag not text", [] { return error_of(commit_mode(), R"({"mode":1})"); },
       "invalid type: integer `1`, expected variant identifier"},
      {"array update short", [] { return error_of(commit_mode(), R"(["resurrect"])"); },
       "invalid length 0, expected struct variant PackCommitModeWire::Resurrect with 1 element"},
      {"mode scalar", [] { return error_of(commit_mode(), R"("update")"); },
       "invalid type: string \"update\", expected internally tagged enum PackCommitModeWire"},
      {"from_meta of wrong record", [] {
         // The row's members were put directly under from_meta, without the "row" level. Both keys
         // are unknown to the envelope record and are skipped, which leaves the required row
         // missing.
         return error_of(move_request(), std::string(R"({"from_ws_id":"a","from_pack_id":"b","to_ws_id":"c","to_pack_id":"d",
             "save_seq":1,"expected_rev":2,"from_meta":{"ws_id":"w","title":"t"}})"));
       },
       "missing field `row`"},
      {"duplicate key", [&] { return commit(R"(,"next_seq":3)"); }, "duplicate field `next_seq`"},
      {"meta_delta of four", [&] { return commit(R"(,"meta_delta":[null,null,null,null])"); },
       "invalid length 4, expected fewer elements in array"},
      {"text field number", [] { return error_of(lease_fence(), R"({"run_id":5,"fencing_token":1})"); },
       "invalid type: integer `5`, expected a string"},
      {"list null", [] { return error_of(envelope_request(), R"({"ws_id":"w","items":null})"); },
       "invalid type: null, expected a sequence"},
      {"nested item error", [] { return error_of(envelope_request(), R"({"ws_id":"w","items":[{"pack_id":"p","mode":["update"],"next_seq":1}]})"); },
       "invalid length 0, expected struct variant PackCommitModeWire::Update with 1 element"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows every failing row, each named by
  // its label.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.message) << c.what;
}

TEST(PackRecords, UnitVariantExtraElementsPerEnum) {
  // One enum lets a field-less variant ignore what follows its tag; the
  // default refuses it, as a buffered sequence must be used up.
  EXPECT_EQ(error_of(commit_mode(true), R"(["create_absent", 1, 2])"), "ok");
  // The count leaves out the tag: of the three elements, two follow "create_absent", so the length
  // reported is 2.
  EXPECT_EQ(error_of(commit_mode(false), R"(["create_absent", 1, 2])"),
            "invalid length 2, expected 0 elements in sequence");
  // The flag has no bearing on objects: with it off, an extra member beside the tag is still
  // ignored.
  EXPECT_EQ(error_of(commit_mode(false), R"({"mode":"create_absent","x":1})"), "ok");
  // Even with the flag on, as it is by default here, a variant with fields must use up its array.
  // One element goes to expected_rev and one is left over; the length reported is 2, counting both
  // elements after the tag.
  EXPECT_EQ(error_of(commit_mode(), R"(["update", 1, 2])"), "invalid length 2, expected 1 element in sequence");
}

// ---- run journal records (camelCase keys, objects seen as maps)

namespace {

struct RunActuals {
  std::int64_t tokens_in = 0, tokens_out = 0, cache_read = 0, cache_write = 0, rounds = 0, attempts = 0,
               elapsed_ms = 0;
};

// KeyCase::Camel turns the names declared here into the JSON keys, so tokens_in is looked up as
// "tokensIn". Neither "tokens_in" nor "TokensIn" matches in the input: both count as unknown keys,
// and the field is then reported missing under its camelCase name.
Kind<RunActuals> run_actuals() {
  using A = RunActuals;
  return record(RecordSpec<A>("RunActuals", KeyCase::Camel)
                    .required("tokens_in", &A::tokens_in, i64())
                    .required("tokens_out", &A::tokens_out, i64())
                    .required("cache_read", &A::cache_read, i64())
                    .required("cache_write", &A::cache_write, i64())
                    .required("rounds", &A::rounds, i64())
                    .required("attempts", &A::attempts, i64())
                    .required("elapsed_ms", &A::elapsed_ms, i64()));
}

struct NodePrepare {
  std::string run_id, node_id;
  std::optional<std::string> pack_id;
  std::string owner_run_id;
  std::optional<std::string> op_id;
  std::string op_path_prefix, plan_version, kind;
  std::optional<std::string> target_kind, target_id;
  std::optional<std::int64_t> base_revision;
  std::optional<std::string> remote_op_id, content_json;
  std::optional<std::int64_t> content_schema_version;
};

// optional() is not the same as defaulted(). In an object the key may be absent or null, but in an
// array each place must be filled, with null if there is no value, so this record takes exactly 14
// elements. Changing one declaration to the other would alter which arrays are accepted.
Kind<NodePrepare> node_prepare() {
  using N = NodePrepare;
  return record(RecordSpec<N>("NodePrepare", KeyCase::Camel)
                    .required("run_id", &N::run_id, text())
                    .required("node_id", &N::node_id, text())
                    .optional("pack_id", &N::pack_id, text())
                    .required("owner_run_id", &N::owner_run_id, text())
                    .optional("op_id", &N::op_id, text())
                    .required("op_path_prefix", &N::op_path_prefix, text())
                    .required("plan_version", &N::plan_version, text())
                    .required("kind", &N::kind, text())
                    .optional("target_kind", &N::target_kind, text())
                    .optional("target_id", &N::target_id, text())
                    .optional("base_revision", &N::base_revision, i64())
                    .optional("remote_op_id", &N::remote_op_id, text())
                    .optional("content_json", &N::content_json, text())
                    .optional("content_schema_version", &N::content_schema_version, i64()));
}

struct VerdictRow {
  std::int64_t deliverable_idx = 0;
  std::string predicate_id, evaluator_version;
  std::optional<std::string> target, actual;
  std::string verdict;
  std::optional<std::string> reason;
  std::vector<std::string> evidence_refs;
};

// The whole value must be a list, whose rows may each be an object or an array. evidence_refs is
// required and last, so a row array needs all eight elements. An empty list is accepted for it,
// but null is not.
Kind<std::vector<VerdictRow>> verdicts() {
  using V = VerdictRow;
  return list(record(RecordSpec<V>("VerdictRow", KeyCase::Camel)
                         .required("deliverable_idx", &V::deliverable_idx, i64())
                         .required("predicate_id", &V::predicate_id, text())
                         .required("evaluator_version", &V::evaluator_version, text())
                         .optional("target", &V::target, text())
                         .optional("actual", &V::actual, text())
                         .required("verdict", &V::verdict, text())
                         .optional("reason", &V::reason, text())
                         .required("evidence_refs", &V::evidence_refs, list(text()))));
}

struct TypedConstraint {
  std::string id, scope, source, status, kind, text;
  std::int64_t created_ms = 0;
  // Keeps the parsed JSON as it came, whatever its shape, so nothing inside a rule is checked when
  // the constraint is read.
  std::optional<Value> rule;
};

// The last field is defaulted, not optional, so an array of seven elements reads and leaves the
// rule empty. With six, the missing element is created_ms, at index 6, and the array is refused.
Kind<TypedConstraint> typed_constraint() {
  using C = TypedConstraint;
  return record(RecordSpec<C>("TypedConstraint", KeyCase::Camel)
                    .required("id", &C::id, text())
                    .required("scope", &C::scope, text())
                    .required("source", &C::source, text())
                    .required("status", &C::status, text())
                    .required("kind", &C::kind, text())
                    .required("text", &C::text, text())
                    .required("created_ms", &C::created_ms, i64())
                    .defaulted("rule", &C::rule, optional(any_json())));
}

// Members without braces, so that tests can add their own. Five of the six required fields are
// here; "kind" is left out, which makes the bare text a missing-field case.
const char* kNode = R"("runId":"r","nodeId":"n","ownerRunId":"o","opPathPrefix":"p","planVersion":"v1")";

}  // namespace

TEST(RunRecords, MessageTable) {
  // Reads objects as maps: members are visited in ascending key order, and a repeated key has one
  // value. Expected messages depend on this wherever a text holds more than one fault.
  const Members M = Members::ByKey;
  struct Case {
    std::string got;
    const char* message;
  };
  // A bad value is reported while the keys are walked, before absent fields are looked for:
  // {"tokensIn":1.5} complains of the type, though six fields are missing. In
  // {"createdMs":true,"kind":5} both members are wrong, and "createdMs" sorts first. Among missing
  // fields, the first in declared order is named.
  const Case cases[] = {
      {error_of(run_actuals(), "{}", M), "missing field `tokensIn`"},
      {error_of(run_actuals(), R"({"tokensIn":1})", M), "missing field `tokensOut`"},
      {error_of(run_actuals(), "[1,2,3]", M), "invalid length 3, expected struct RunActuals with 7 elements"},
      {error_of(run_actuals(), "[]", M), "invalid length 0, expected struct RunActuals with 7 elements"},
      {error_of(run_actuals(), "[1,2,3,4,5,6,7,8]", M), "invalid length 8, expected fewer elements in array"},
      {error_of(run_actuals(), "5", M), "invalid type: integer `5`, expected struct RunActuals"},
      {error_of(run_actuals(), R"({"tokensIn":1.5})", M), "invalid type: floating point `1.5`, expected i64"},
      {error_of(run_actuals(), R"({"tokensIn":"7"})", M), "invalid type: string \"7\", expected i64"},
      {error_of(run_actuals(), R"({"tokensIn":9223372036854775808})", M),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {error_of(run_actuals(), R"({"TokensIn":1,"tokens_in":1,"tokensOut":1,"cacheRead":1,"cacheWrite":1,
           "rounds":1,"attempts":1,"elapsedMs":1})", M),
       "missing field `tokensIn`"},
      {error_of(node_prepare(), "null", M), "invalid type: null, expected struct NodePrepare"},
      {error_of(node_prepare(), std::string("{") + kNode + "}", M), "missing field `kind`"},
      // Keys are walked in ascending order: `kind` before `runId`.
      {error_of(node_prepare(), R"({"runId":7,"nodeId":"n","ownerRunId":"o","opPathPrefix":"p","planVersion":"v",
           "kind":8})", M),
       "invalid type: integer `8`, expected a string"},
      {error_of(verdicts(), R"({})", M), "invalid type: map, expected a sequence"},
      {error_of(verdicts(), "[3]", M), "invalid type: integer `3`, expected struct VerdictRow"},
      {error_of(verdicts(), R"([[1,"p","e",null,null,"pass",null]])", M),
       "invalid length 7, expected struct VerdictRow with 8 elements"},
      {error_of(verdicts(), R"([{"deliverableIdx":1,"predicateId":"p","evaluatorVersion":"e","verdict":"v"}])", M),
       "missing field `evidenceRefs`"},
      {error_of(verdicts(), R"([{"deliverableIdx":1,"predicateId":"p","evaluatorVersion":"e","verdict":"v",
           "evidenceRefs":null}])", M),
       "invalid type: null, expected a sequence"},
      {error_of(verdicts(), R"([{"deliverableIdx":1,"predicateId":"p","evaluatorVersion":"e","verdict":"v",
           "evidenceRefs":[1]}])", M),
       "invalid type: integer `1`, expected a string"},
      {error_of(typed_constraint(), R"(["i","s","src","st","hard","t",1,null,9])", M),
       "invalid length 9, expected fewer elements in array"},
      {error_of(typed_constraint(), R"(["i","s","src","st","hard","t"])", M),
       "invalid length 6, expected struct TypedConstraint with 8 elements"},
      {error_of(typed_constraint(), R"({"createdMs":true,"kind":5})", M),
       "invalid type: boolean `true`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.message);
}

TEST(RunRecords, OptionalFieldsAndArrayForms) {
  const Members M = Members::ByKey;
  // Covers both ways of giving no value in an object: opId is null and packId is not there at all.
  auto n = read_value(node_prepare(), json(std::string("{") + kNode + R"(,"kind":"k","opId":null})"), M);
  ASSERT_TRUE(n) << n.error();
  EXPECT_FALSE(n->op_id);
  EXPECT_FALSE(n->pack_id);
  EXPECT_EQ(n->plan_version, "v1");
  // Optional fields keep their array position.
  EXPECT_EQ(error_of(node_prepare(), R"(["r","n",null,"o",null,"p","v","k"])", M),
            "invalid length 8, expected struct NodePrepare with 14 elements");
  // The same values as the eight-element array, with null in each of the six remaining places.
  // That is the shortest array this record accepts.
  EXPECT_EQ(error_of(node_prepare(), R"(["r","n",null,"o",null,"p","v","k",null,null,null,null,null,null])", M),
            "ok");
  // Null stands only for optional fields. Here it is at element 0, the required run_id, and is
  // refused as the wrong type.
  EXPECT_EQ(error_of(node_prepare(), R"([null,"n",null,"o",null,"p","v","k",null,null,null,null,null,null])", M),
            "invalid type: null, expected a string");

  auto c = read_value(typed_constraint(), json(R"(["i","s","src","st","hard","t",1])"), M);
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->rule);
  auto c2 = read_value(typed_constraint(), json(R"({"id":"i","scope":"s","source":"x","status":"a","kind":"hard",
      "text":"t","createdMs":1,"rule":{"z":1,"a":[2]}})"), M);
  ASSERT_TRUE(c2) << c2.error();
  ASSERT_TRUE(c2->rule);
  // The members of the rule come back in the order they were written, "z" before "a", even though
  // the record around them was read by key.
  EXPECT_EQ(write_compact(*c2->rule), R"({"z":1,"a":[2]})");

  // One list holds both forms. The array row spells out target, actual and reason as null to keep
  // its later elements in place, while the object row simply omits those keys.
  auto v = read_value(verdicts(), json(R"([[1,"p","e",null,null,"pass",null,["x"]],
      {"deliverableIdx":2,"predicateId":"q","evaluatorVersion":"e","verdict":"fail","evidenceRefs":[]}])"), M);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0].evidence_refs, std::vector<std::string>{"x"});
  EXPECT_EQ((*v)[1].deliverable_idx, 2);

  // Seen as a map, a key given twice is one value: the last one.
  auto a = read_value(run_actuals(), json(R"({"tokensIn":1,"tokensIn":2,"tokensOut":1,"cacheRead":1,"cacheWrite":1,
      "rounds":1,"attempts":1,"elapsedMs":-3})"), M);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->tokens_in, 2);
  EXPECT_EQ(a->elapsed_ms, -3);
}

// ---- the project state file (text with positions, enumerations, maps)

namespace {

// The order must match the list of names in section_status, because the two are paired by
// position.
enum class SectionStatus { Pending, Researching, Drafted, Validating, Ready, Stale, Failed, Blocked, Disabled };

struct SectionAnchor {
  bool present_in_source = false;
  std::optional<std::string> heading_text;
  std::optional<std::uint64_t> byte_offset;
};
struct RubricOverride {
  std::optional<float> completeness, groundedness;
};
struct SectionState {
  SectionStatus status = SectionStatus::Pending;
  std::optional<std::int64_t> last_researched_at;
  // Limited to 32 bits by its kind, so 4294967296, which is 2^32, is refused with an invalid-value
  // message, not cut down to 0.
  std::optional<std::uint32_t> words_added;
  SectionAnchor anchor;
  std::vector<std::string> sources;
  std::optional<RubricOverride> overrides;
};
struct ProjectState {
  std::uint32_t version = 0;
  std::string template_id;
  std::int64_t updated_at = 0;
  std::map<std::string, SectionState> sections;
  std::vector<std::string> context;
};

// Names are matched to enumerators by position alone: "drafted" is the third name and so gives
// Drafted, whose value is 2. Adding or moving a status means changing both lists together. The
// messages list the names in this same order.
Kind<SectionStatus> section_status() {
  return unit_enum<SectionStatus>(
      {"pending", "researching", "drafted", "validating", "ready", "stale", "failed", "blocked", "disabled"});
}

// Built from the inside out, since each record needs the kinds of its fields. The names given to
// the specs are what messages print, so a section shows up as SectionStateJson although the C++
// type is SectionState.
Kind<ProjectState> project_state() {
  using A = SectionAnchor;
  using O = RubricOverride;
  using S = SectionState;
  using P = ProjectState;
  // Mixes the two ways of leaving a field out. An absent anchor or {} is fine, but [] is not:
  // element 0 has a default, then headingText at index 1 is optional and must still be present in
  // an array, so the message says length 1.
  auto anchor = record(RecordSpec<A>("SectionAnchor", KeyCase::Camel)
                           .defaulted("present_in_source", &A::present_in_source, boolean())
                           .optional("heading_text", &A::heading_text, text())
                           .optional("byte_offset", &A::byte_offset, u64()));
  auto overrides = record(RecordSpec<O>("RubricOverride")
                              .optional("completeness", &O::completeness, f32())
                              .optional("groundedness", &O::groundedness, f32()));
  // Only status is required. An empty array fails at once with length 0, as status is element 0.
  auto section = record(RecordSpec<S>("SectionStateJson", KeyCase::Camel)
                            .required("status", &S::status, section_status())
                            .optional("last_researched_at", &S::last_researched_at, i64())
                            .optional("words_added", &S::words_added, u32())
                            .defaulted("anchor", &S::anchor, anchor)
                            .defaulted("sources", &S::sources, list(text()))
                            .defaulted("overrides", &S::overrides, optional(overrides)));
  return record(RecordSpec<P>("ProjectStateJson", KeyCase::Camel)
                    .required("version", &P::version, u32())
                    .required("template_id", &P::template_id, text())
                    .required("updated_at", &P::updated_at, i64())
                    .required("sections", &P::sections, map(section))
                    .defaulted("context", &P::context, list(text())));
}

}  // namespace

TEST(StateFile, ReadsWithDefaultsAndMapSemantics) {
  // The sections repeat the key "b", and one status is written as a single-key map with a null
  // value, which reads like the plain name. The blank after the last brace must not count as
  // trailing characters.
  auto s = read_text(project_state(), R"({"version":1,"templateId":"t","updatedAt":0,"sections":{
      "b":{"status":"ready","wordsAdded":4},
      "a":{"status":{"drafted":null},"anchor":{"presentInSource":true,"byteOffset":18446744073709551615}},
      "b":{"status":"stale","overrides":{"completeness":1}}}} )");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->sections.size(), 2u);
  EXPECT_EQ(s->sections["b"].status, SectionStatus::Stale);
  // A repeated map key replaces the whole earlier entry and does not merge with it. The first "b"
  // had wordsAdded 4, and nothing of it remains.
  EXPECT_FALSE(s->sections["b"].words_added);
  ASSERT_TRUE(s->sections["b"].overrides);
  // The text has the integer 1, which a float field accepts.
  EXPECT_EQ(s->sections["b"].overrides->completeness, 1.0f);
  EXPECT_EQ(s->sections["a"].status, SectionStatus::Drafted);
  EXPECT_EQ(s->sections["a"].anchor.byte_offset, UINT64_MAX);
  EXPECT_TRUE(s->context.empty());
  // Four elements are enough, because the fifth field, context, has a default.
  auto arr = read_text(project_state(), R"([1, "t", 0, {}])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->template_id, "t");
}

// A streaming reader stops at the first fault it meets, so a record fault that
// stands before a syntax error is the one reported, and one after it is not.
TEST(StateFile, AFaultBeforeASyntaxErrorIsMetFirst) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A fault in a scalar is placed at its last character. In {"version":-12x} the 2 of -12 stands
  // in column 14, and the stray x after it is not reached. A duplicate is refused at its key,
  // before its value is read: the second "version" ends in column 22.
  const Case cases[] = {
      // The record is whole; what follows it is not.
      {"{}x", "missing field `version` at line 1 column 2"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{}} x)", "trailing characters at line 1 column 60"},
      // A type fault inside the text, then a cut or broken rest.
      {R"({"version":"one","templateId":)", "invalid type: string \"one\", expected u32 at line 1 column 16"},
      {R"({"version":-12x})", "invalid value: integer `-12`, expected u32 at line 1 column 14"},
      {"12x", "invalid type: integer `12`, expected struct ProjectStateJson at line 1 column 2"},
      {R"({"version":1,"version":2,)", "duplicate field `version` at line 1 column 22"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"s":{"status":"Ready"},)",
       "unknown variant `Ready`, expected one of `pending`, `researching`, `drafted`, `validating`, `ready`, "
       "`stale`, `failed`, `blocked`, `disabled` at line 1 column 77"},
      {R"([1,"t","zero",)", "invalid type: string \"zero\", expected i64 at line 1 column 13"},
      // Nothing wrong before the syntax error: the syntax error stands, and a
      // container cut short is not reported as missing its fields.
      {R"({"version":1,"templateId":"t")", "EOF while parsing an object at line 1 column 29"},
      {R"({"version":1,"templateId")", "EOF while parsing an object at line 1 column 25"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"s":{"status":"ready",)",
       "EOF while parsing a value at line 1 column 78"},
      {R"({"version":1,"templateId":"t","updatedAt":1x})", "expected `,` or `}` at line 1 column 44"},
      {R"([1,"t")", "EOF while parsing a list at line 1 column 6"},
      {R"({"version":1,"templateId":"t\q"})", "invalid escape at line 1 column 30"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error_of(project_state(), c.text), c.message) << c.text;
}

TEST(StateFile, TextMessagesCarryWhereReadingStopped) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A wrong container is refused before its bracket is taken, so for "sections":[] the column is
  // 55, that of the colon. A repeated key is reported past the blanks after it: on the second line
  // of the two-line text the key ends in column 30 and the blank is column 31. Missing fields are
  // noticed only at the closing bracket of the record.
  const Case cases[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":1})", "missing field `templateId` at line 1 column 13"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1,"templateId":"t","templateId":"u"})", "duplicate field `templateId` at line 1 column 42"},
      {"{\"version\":1,\n\"templateId\" :\"t\",\"templateId\" :\"u\"}",
       "duplicate field `templateId` at line 2 column 31"},
      {R"([1,"t"])", "invalid length 2, expected struct ProjectStateJson with 5 elements at line 1 column 7"},
      {R"([1,"t",0,{},[],7])", "trailing characters at line 1 column 16"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":[]})",
       "invalid type: sequence, expected a map at line 1 column 55"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{},"context":null})",
       "invalid type: null, expected a sequence at line 1 column 72"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"s":{"status":"Ready"}}})",
       "unknown variant `Ready`, expected one of `pending`, `researching`, `drafted`, `validating`, `ready`, "
       "`stale`, `failed`, `blocked`, `disabled` at line 1 column 77"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"s":{"status":4}}})",
       "expected value at line 1 column 71"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"s":{"status":{}}}})",
       "expected value at line 1 column 72"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"s":{"status":{"ready":1}}}})",
       "invalid type: integer `1`, expected unit at line 1 column 80"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"s":{"status":{"ready":null,"x":1}}}})",
       "expected value at line 1 column 83"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"s":{"wordsAdded":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 84"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"s":{"anchor":[]}}})",
       "invalid length 1, expected struct SectionAnchor with 3 elements at line 1 column 72"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"s":[]}})",
       "invalid length 0, expected struct SectionStateJson with 6 elements at line 1 column 62"},
      {R"({"version":1,"templateId":"t","updatedAt":0,"sections":{}} x)", "trailing characters at line 1 column 60"},
      {R"({"version":1,"templateId":"t" "updatedAt":0})", "expected `,` or `}` at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error_of(project_state(), c.text), c.message) << c.text;
}

TEST(StateFile, ParsedValueMessagesDifferWhereTheSourceDoes) {
  const auto k = project_state();
  // Stops right after the status key with three objects still open: the section, the sections map
  // and the state itself. The helper below adds the status value and the three closing braces.
  const char* head = R"({"version":1,"templateId":"t","updatedAt":0,"sections":{"s":{"status":)";
  auto with_status = [&](const char* status) { return error_of(k, std::string(head) + status + "}}}"); };
  // The same fault reads differently from text, where a status of 4 gives "expected value" with a
  // position. A change to the wording of one reader does not carry over to the other.
  EXPECT_EQ(with_status("4"), "invalid type: integer `4`, expected string or map");
  EXPECT_EQ(with_status("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(with_status(R"({"ready":null,"x":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(with_status(R"({"ready":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(with_status(R"({"ready":null})"), "ok");
  // A parsed array has a known size, so all six elements are counted. The text reader meets the
  // sixth element after the record's five and calls it trailing characters.
  EXPECT_EQ(error_of(k, R"([1,"t",0,{},[],7])"), "invalid length 6, expected fewer elements in array");
}

// ---- renderer IR records: unknown keys refused, tagged blocks buffered

namespace {

struct Margins {
  std::string top, right, bottom, left;
};
struct Meta {
  std::string title;
  std::optional<std::string> author;
};
struct Heading {
  std::uint8_t level = 0;
  std::string text;
};
// Nothing to store: a rule is fully described by its tag.
struct Rule {};
using Block = std::variant<Heading, Rule>;
struct Doc {
  Meta meta;
  Margins margins;
  std::vector<Block> blocks;
  std::int32_t z = 0;
};

// deny_unknown() is called separately for the margins, the meta record, the heading variant and
// the document, so a new record here needs its own call to refuse stray keys. The message lists
// the accepted keys in declared order, so reordering fields changes it.
Kind<Doc> ir_doc() {
  auto margins = record(RecordSpec<Margins>("Margins")
                            .required("top", &Margins::top, text())
                            .required("right", &Margins::right, text())
                            .required("bottom", &Margins::bottom, text())
                            .required("left", &Margins::left, text())
                            .deny_unknown());
  auto meta = record(RecordSpec<Meta>("Meta")
                         .required("title", &Meta::title, text())
                         .defaulted("author", &Meta::author, optional(text()))
                         .deny_unknown());
  // The block's members are buffered until the tag is known, so "kind" may follow the fields it
  // governs. The unit rule ignores extra object members, as in {"kind":"rule","spans":5}, but
  // refuses extra array elements such as ["rule",1].
  auto block = tagged(TaggedSpec<Block>("Block", "kind")
                          .variant("heading", RecordSpec<Heading>::variant_of("Block", "Heading")
                                                  .required("level", &Heading::level, u8())
                                                  .required("text", &Heading::text, text())
                                                  .deny_unknown())
                          .unit("rule", Rule{}));
  return record(RecordSpec<Doc>("Doc")
                    .required("meta", &Doc::meta, meta)
                    .required("margins", &Doc::margins, margins)
                    .defaulted("blocks", &Doc::blocks, list(block))
                    .defaulted("z", &Doc::z, i32())
                    .deny_unknown());
}

}  // namespace

TEST(IrRecords, StrictTextMessages) {
  const auto k = ir_doc();
  // The outer object is left open so that rows can add members and close it. It is 49 characters
  // long, so the text a row appends starts at column 50; changing it shifts the expected columns
  // of the rows built on it.
  const std::string base = R"({"meta":{"title":"t"},"margins":["1","2","3","4"])";
  struct Case {
    std::string text;
    const char* message;
  };
  // The z rows sit on the edge of i32: 2147483648 is one too many and its last digit is in column
  // 64, whereas -2147483648 is the smallest value and reads. For blocks, a bad tag value is placed
  // at the tag itself, but a bad field only after the block has been buffered whole.
  const Case cases[] = {
      {base + "}", "ok"},
      {R"({"meta":{"title":"t","x":1}})", "unknown field `x`, expected `title` or `author` at line 1 column 24"},
      // Like a repeated key, an unknown one is refused past the blanks after it.
      {R"({"meta":{"title":"t","x" :1}})", "unknown field `x`, expected `title` or `author` at line 1 column 25"},
      {"{\"meta\":{\"title\":\"t\",\"x\"\n\t:1}}", "unknown field `x`, expected `title` or `author` at line 2 column 1"},
      {R"({"meta":{"title":"t"},"margins":{"top":"1","colour":"2"}})",
       "unknown field `colour`, expected one of `top`, `right`, `bottom`, `left` at line 1 column 51"},
      {R"({"meta":{"title":"t"},"margins":{"top":"1","right":"2","bottom":"3"}})",
       "missing field `left` at line 1 column 68"},
      {R"({"meta":{"title":"t"},"margins":["1","2","3"]})",
       "invalid length 3, expected struct Margins with 4 elements at line 1 column 45"},
      {R"({"meta":{"title":"t"},"margins":["1","2","3","4","5"]})", "trailing characters at line 1 column 50"},
      {base + R"(,"z":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 64"},
      {base + R"(,"z":-2147483648})", "ok"},
      {base + R"(,"blocks":[{"kind":"rule","spans":5},["rule"]]})", "ok"},
      {base + R"(,"blocks":[{"text":"a","kind":"heading","level":2}]})", "ok"},
      // Faults inside a block's buffered entries are placed after the block.
      {base + R"(,"blocks":[{"kind":"heading","level":2.0,"text":"a"}, {"kind":"rule"}]})",
       "invalid type: floating point `2.0`, expected u8 at line 1 column 103"},
      {base + R"(,"blocks":[{"kind":"heading","text":"a"}]})", "missing field `level` at line 1 column 90"},
      {base + R"(,"blocks":[{"kind":"heading","level":1,"text":"a","x":0}]})",
       "unknown field `x`, expected `level` or `text` at line 1 column 106"},
      {base + R"(,"blocks":[["rule",1]]})", "invalid length 1, expected 0 elements in sequence at line 1 column 71"},
      {base + R"(,"blocks":[{"kind":"image"}]})",
       "unknown variant `image`, expected `heading` or `rule` at line 1 column 75"},
      {base + R"(,"blocks":[{"level":1}]})", "missing field `kind` at line 1 column 71"},
      {base + R"(,"blocks":[{"kind":2}]})", "invalid type: integer `2`, expected variant identifier at line 1 column 69"},
      {base + R"(,"blocks":[7]})", "invalid type: integer `7`, expected internally tagged enum Block at line 1 column 61"},
      {base + R"(,"blocks":null})", "invalid type: null, expected a sequence at line 1 column 63"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error_of(k, c.text), c.message) << c.text;
}

TEST(IrRecords, TagByIndexWhenAllowed) {
  enum class Mark { Strong, Em };
  struct Empty {};
  using M = std::variant<Mark>;
  // Both tags share one alternative of the variant, so they are told apart by the value it holds,
  // not by its type. accept_index() lets a number name a variant by its place in this chain,
  // counted from 0; reordering the calls would change what the numbers mean.
  auto mark = tagged(
      TaggedSpec<M>("Mark", "kind").unit("strong", M(Mark::Strong)).unit("em", M(Mark::Em)).accept_index());
  auto em = read_value(mark, json(R"({"kind":1})"));
  ASSERT_TRUE(em);
  EXPECT_EQ(std::get<Mark>(*em), Mark::Em);
  // With two variants the valid indexes are 0 and 1, so 2 is a value out of range. A negative
  // number is not taken as an index at all, hence the different message for -1.
  EXPECT_EQ(error_of(mark, R"({"kind":2})"), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(error_of(mark, R"({"kind":-1})"), "invalid type: integer `-1`, expected variant identifier");
}

TEST(RecordKinds, ScalarsAndPairs) {
  struct Case {
    std::string got;
    const char* message;
  };
  // Some numbers that look whole arrive as floating point and so fail on type, not value: those
  // written with an exponent, -0, and integers that fit neither i64 nor u64. The smallest i64
  // reads, while one less is already shown as -9.223372036854776e18.
  const Case cases[] = {
      {error_of(u64(), "-1"), "invalid value: integer `-1`, expected u64"},
      {error_of(u8(), "256"), "invalid value: integer `256`, expected u8"},
      {error_of(usize(), "1e3"), "invalid type: floating point `1000.0`, expected usize"},
      {error_of(i64(), "-0"), "invalid type: floating point `-0.0`, expected i64"},
      {error_of(i64(), "-9223372036854775808"), "ok"},
      {error_of(i64(), "-9223372036854775809"), "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {error_of(u32(), "1e16"), "invalid type: floating point `1e16`, expected u32"},
      {error_of(u64(), "18446744073709551616"), "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {error_of(f64(), "true"), "invalid type: boolean `true`, expected f64"},
      {error_of(boolean(), "\"x\""), "invalid type: string \"x\", expected a boolean"},
      {error_of(pair(text(), text()), R"(["a"])"), "invalid length 1, expected a tuple of size 2"},
      {error_of(pair(text(), text()), R"(["a","b","c"])"), "invalid length 3, expected fewer elements in array"},
      {error_of(pair(text(), text()), R"({})"), "invalid type: map, expected a tuple of size 2"},
      {error_of(pair(text(), text()), R"(["a","b"])"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.message);
  auto f = read_value(f32(), json("0.1"));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, 0.1f);
  // Narrowing to f32 rounds to nearest; beyond the f32 range it gives an infinity.
  const float kMax = std::numeric_limits<float>::max();
  const float kInf = std::numeric_limits<float>::infinity();
  struct F32Case {
    const char* text;
    float value;
  };
  // The long integer is 2^128 - 2^103, exactly halfway between the largest float, 2^128 - 2^104,
  // and 2^128. The tie goes to infinity, while 3.4028235677973362e38, just below it, still rounds
  // down to the largest float. Going over the range is not an error for the reader.
  const F32Case f32_cases[] = {
      {"3.4028234663852886e38", kMax},
      {"3.4028235e38", kMax},
      {"3.4028235677973362e38", kMax},
      {"3.4028235677973366e38", kInf},
      {"1e39", kInf},
      {"-1e300", -kInf},
      {"1.7976931348623157e308", kInf},
      {"1e-50", 0.0f},
      {"340282356779733661637539395458142568448", kInf},
      {"-7", -7.0f},
  };
  for (const auto& c : f32_cases) {
    auto r = read_value(f32(), json(c.text));
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // This is the largest u64. A double cannot hold it exactly, so it is rounded, and the literal in
  // the check below is rounded the same way.
  auto big = read_value(f64(), json("18446744073709551615"));
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, 18446744073709551615.0);
}

TEST(RecordKinds, NullAsDefaultIsPerField) {
  struct Cell {
    // Starts at 0 while the spec declares a default of 1, so finding 1 after a read shows that the
    // declared default is used, not the member's own.
    std::uint32_t colspan = 0;
    std::uint32_t rowspan = 0;
  };
  // null_as_default() applies to the field declared just before it, here rowspan alone. Its place
  // in the chain therefore matters: put after colspan, it would cover that field instead.
  auto cell = record(RecordSpec<Cell>("SheetCell")
                         .defaulted("colspan", &Cell::colspan, u32(), 1u)
                         .defaulted("rowspan", &Cell::rowspan, u32(), 1u)
                         .null_as_default());
  EXPECT_EQ(error_of(cell, R"({"colspan":null})"), "invalid type: null, expected u32");
  auto c = read_value(cell, json(R"({"rowspan":null})"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->colspan, 1u);
  EXPECT_EQ(c->rowspan, 1u);
  // No elements are needed, as both fields have defaults.
  auto e = read_value(cell, json("[]"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->colspan, 1u);
}

TEST(RecordKinds, CamelCaseKeys) {
  EXPECT_EQ(detail::camel_case("tokens_in"), "tokensIn");
  // Each letter after an underscore is raised and the underscore dropped, so a one-letter part
  // such as x becomes a lone capital between its neighbours.
  EXPECT_EQ(detail::camel_case("pad_x_pt"), "padXPt");
  EXPECT_EQ(detail::camel_case("id"), "id");
  EXPECT_EQ(detail::camel_case("target_snapshot_schema_version"), "targetSnapshotSchemaVersion");
}

// The fields met are tracked in a fixed set of 64: the first and the last of
// them are told apart from the others, and a 65th field is refused when declared.
TEST(RecordKinds, SixtyFourFieldsAtMost) {
  struct Wide {
    std::int64_t any = 0;  // every field lands here; only the messages are looked at
  };
  RecordSpec<Wide> spec("Wide");
  // The loop declares f0 to f62 with defaults, and the next line adds f63 as the 64th and only
  // required field. Its absence can then be noticed, which shows that the last place in the set is
  // tracked too.
  for (int i = 0; i < 63; ++i) spec.defaulted("f" + std::to_string(i), &Wide::any, i64());
  spec.required("f63", &Wide::any, i64());
  // The kind is made while the spec still has its 64 fields; the attempt to add one more comes
  // after all the reads.
  auto wide = record(spec);
  // Sets the first field and the one next to last, and leaves the object open for the rows. Being
  // told that f63 is missing shows that f62 is not mistaken for it.
  const std::string head = R"({"f0":1,"f62":2)";
  struct Case {
    std::string text;
    const char* in_order;
    const char* by_key;  // one value per key: a repeated key is not refused
  };
  const Case cases[] = {
      {head + R"(,"f63":7})", "ok", "ok"},
      {head + "}", "missing field `f63`", "missing field `f63`"},
      {head + R"(,"f63":7,"f63":8})", "duplicate field `f63`", "ok"},
      {head + R"(,"f0":3,"f63":7})", "duplicate field `f0`", "ok"},
  };
  for (const auto& c : cases) {
    // Each text is read both ways: in order, the second f0 or f63 is refused, while by key the
    // repeat is folded into one value and the record reads.
    EXPECT_EQ(error_of(wide, c.text), c.in_order) << c.text;
    EXPECT_EQ(error_of(wide, c.text, Members::ByKey), c.by_key) << c.text;
  }
  // The limit is enforced when a field is declared, by throwing, so a record that is too wide
  // fails as its spec is built, before any input is read.
  EXPECT_THROW(spec.defaulted("f64", &Wide::any, i64()), std::length_error);
}
