/*
 * Ties document chunks and notes to their two outside forms, SQL rows and JSON text. The row and
 * record specs drive the reading, while the writers spell out their keys by hand, so a new note
 * field has to be added to the struct, both note specs and the writer. Stored JSON columns pass
 * through read_json and json_column, and incoming JSON through sorted_json; both paths end in
 * wire::sorted_keys, so a note's JSON values have the same member order whichever way they
 * arrived.
 */
#include "search/records.h"

#include "common/json_writer.h"
#include "common/wire.h"

namespace halm::search {

// ---- documents

const wire::RecordSpec<NewDocChunk>& new_doc_chunk_spec() {
  // Built on the first call, under the language's thread-safe initialisation of local statics, and
  // never deleted, so the returned reference stays valid even while other statics are destroyed at
  // exit. The other specs here are held the same way.
  static const auto* spec = new wire::RecordSpec<NewDocChunk>(
      wire::RecordSpec<NewDocChunk>("NewDocChunk")
          .required("doc_id", &NewDocChunk::doc_id, wire::text())
          .required("chunk_idx", &NewDocChunk::chunk_idx, wire::i64())
          .required("text", &NewDocChunk::text, wire::text())
          .required("range_start", &NewDocChunk::range_start, wire::i64())
          .required("range_end", &NewDocChunk::range_end, wire::i64()));
  return *spec;
}

std::expected<NewDocChunk, std::string> new_doc_chunk_from_json(const wire::Value& v) {
  return wire::read_value(wire::record(new_doc_chunk_spec()), v);
}

// The keys are in snake case, unlike the camelCase keys of the chunk rows and notes below.
std::string doc_search_hits_to_json(const std::vector<DocSearchHit>& hits) {
  return wire::json_array_of(hits, [](wire::ObjectWriter& o, const DocSearchHit& h) {
    o.field("chunk_id", h.chunk_id)
        .field("doc_id", h.doc_id)
        .field("chunk_idx", h.chunk_idx)
        .field("text", h.text)
        .field("semantic_distance", h.semantic_distance)
        .field("bm25_rank", h.bm25_rank);
  });
}

// The strings are SQL column names; the JSON writer below has its own spelling, so context_blurb
// leaves as contextBlurb.
const sql::RowSpec<DocChunkRow>& doc_chunk_row() {
  static const auto* spec = new sql::RowSpec<DocChunkRow>(sql::RowSpec<DocChunkRow>()
                                                              .col("chunk_idx", &DocChunkRow::chunk_idx)
                                                              .col("text", &DocChunkRow::text)
                                                              .col("context_blurb", &DocChunkRow::context_blurb));
  return *spec;
}

std::string doc_chunk_rows_to_json(const std::vector<DocChunkRow>& rows) {
  return wire::json_array_of(rows, [](wire::ObjectWriter& o, const DocChunkRow& r) {
    o.field("chunkIdx", r.chunk_idx).field("text", r.text).field("contextBlurb", r.context_blurb);
  });
}

// ---- notes

std::optional<wire::Value> json_column(const std::optional<std::string>& text) {
  // No outcome here is an error: a bad stored value costs the note that one field, not the whole
  // row.
  if (!text) return std::nullopt;
  auto v = wire::parse(*text);
  if (!v) return std::nullopt;
  // The stored text null parses well but counts as absent, the same as a NULL column.
  if (v->is_null()) return std::nullopt;
  // For example, {"b":1,"a":2} comes back as {"a":2,"b":1}.
  return wire::sorted_keys(*v);
}

namespace {

// Keeps three states apart: NULL gives an empty optional, 0 gives false and any other integer
// gives true. Unlike read_json, it passes a failed column read on as an error.
sql::Result<std::optional<bool>> read_flag(const sql::Stmt& st, int i) {
  auto v = st.col_opt_i64(i);
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::optional<bool>{};
  return std::optional<bool>(**v != 0);
}

// The outer Result is never an error; it is there to fit the reader signature that col() takes.
sql::Result<std::optional<wire::Value>> read_json(const sql::Stmt& st, int i) {
  auto v = st.col_opt_text(i);
  if (!v) return std::optional<wire::Value>{};  // a stored value that is not text reads as absent too
  return json_column(*v);
}

// JSON values keep their object members in ascending key order.
wire::Kind<wire::Value> sorted_json() {
  // Wraps the reader of any_json and leaves the rest of the kind as it was. The old reader is
  // copied into inner and captured by value, because k.read is overwritten with the lambda, which
  // also outlives this function's locals.
  auto k = wire::any_json();
  auto inner = k.read;
  k.read = [inner](wire::In in, const wire::ReadCtx& ctx) -> wire::ReadResult<wire::Value> {
    auto r = inner(in, ctx);
    if (!r) return r;
    return wire::sorted_keys(*r);
  };
  return k;
}

}  // namespace

const sql::RowSpec<NoteRow>& note_row() {
  // Columns with a third argument need their own conversion: read_flag turns integers into
  // booleans and read_json parses stored text.
  static const auto* spec = new sql::RowSpec<NoteRow>(sql::RowSpec<NoteRow>()
                                           .col("id", &NoteRow::id)
                                           .col("body", &NoteRow::body)
                                           .col("content", &NoteRow::content, read_json)
                                           .col("list", &NoteRow::list)
                                           .col("done", &NoteRow::done, read_flag)
                                           .col("due", &NoteRow::due, read_json)
                                           .col("remind_at", &NoteRow::remind_at)
                                           .col("next_fire_at", &NoteRow::next_fire_at)
                                           .col("snoozed_to", &NoteRow::snoozed_to)
                                           .col("recurrence", &NoteRow::recurrence, read_json)
                                           .col("source", &NoteRow::source, read_json)
                                           .col("pinned", &NoteRow::pinned, read_flag)
                                           .col("color", &NoteRow::color)
                                           .col("tags", &NoteRow::tags, read_json)
                                           .col("attachments", &NoteRow::attachments, read_json)
                                           .col("created_at", &NoteRow::created_at)
                                           .col("updated_at", &NoteRow::updated_at)
                                           .col("completed_at", &NoteRow::completed_at)
                                           .col("deleted_at", &NoteRow::deleted_at));
  return *spec;
}

// The order of this chain is the order of the array form, so moving an entry changes what existing
// arrays mean. It is not the column order of note_row(): the third element here is list, the third
// column there is content.
const wire::RecordSpec<NoteRow>& note_row_spec() {
  // Fields without a default must be given in the array form (null for
  // absent); those with one may be left off the end.
  static const auto* spec = new wire::RecordSpec<NoteRow>(
      wire::RecordSpec<NoteRow>("NoteRow", wire::KeyCase::Camel)
          .required("id", &NoteRow::id, wire::text())
          .required("body", &NoteRow::body, wire::text())
          .optional("list", &NoteRow::list, wire::text())
          .optional("done", &NoteRow::done, wire::boolean())
          .defaulted("content", &NoteRow::content, wire::optional(sorted_json()))
          .defaulted("due", &NoteRow::due, wire::optional(sorted_json()))
          .optional("remind_at", &NoteRow::remind_at, wire::text())
          .optional("next_fire_at", &NoteRow::next_fire_at, wire::text())
          .optional("snoozed_to", &NoteRow::snoozed_to, wire::text())
          .defaulted("recurrence", &NoteRow::recurrence, wire::optional(sorted_json()))
          .defaulted("source", &NoteRow::source, wire::optional(sorted_json()))
          .defaulted("pinned", &NoteRow::pinned, wire::optional(wire::boolean()))
          .defaulted("color", &NoteRow::color, wire::optional(wire::text()))
          .defaulted("tags", &NoteRow::tags, wire::optional(sorted_json()))
          .defaulted("attachments", &NoteRow::attachments, wire::optional(sorted_json()))
          .required("created_at", &NoteRow::created_at, wire::i64())
          .defaulted("updated_at", &NoteRow::updated_at, wire::optional(wire::i64()))
          .optional("completed_at", &NoteRow::completed_at, wire::i64())
          .optional("deleted_at", &NoteRow::deleted_at, wire::i64()));
  return *spec;
}

// Names in the spec are in snake case and KeyCase::Camel maps them, so remind_at is read from the
// key remindAt.
std::expected<NoteRow, std::string> note_row_from_json(const wire::Value& v) {
  return wire::read_value(wire::record(note_row_spec()), v, wire::Members::ByKey);
}

std::expected<std::vector<NoteRow>, std::string> note_rows_from_json(const wire::Value& v) {
  return wire::read_value(wire::list(wire::record(note_row_spec())), v, wire::Members::ByKey);
}

// Writes the fields in the order of note_row_spec() and under the camelCase keys it reads. The
// keys are literals here, so renaming a field in the spec needs the same change in this list.
std::string note_rows_to_json(const std::vector<NoteRow>& notes) {
  return wire::json_array_of(notes, [](wire::ObjectWriter& o, const NoteRow& n) {
    o.field("id", n.id)
        .field("body", n.body)
        .field("list", n.list)
        .field("done", n.done)
        .field("content", n.content)
        .field("due", n.due)
        .field("remindAt", n.remind_at)
        .field("nextFireAt", n.next_fire_at)
        .field("snoozedTo", n.snoozed_to)
        .field("recurrence", n.recurrence)
        .field("source", n.source)
        .field("pinned", n.pinned)
        .field("color", n.color)
        .field("tags", n.tags)
        .field("attachments", n.attachments)
        .field("createdAt", n.created_at)
        .field("updatedAt", n.updated_at)
        .field("completedAt", n.completed_at)
        .field("deletedAt", n.deleted_at);
  });
}

}  // namespace halm::search
