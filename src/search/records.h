// The records of the documents and notes stores: structs, their SQL rows,
// their JSON readers and writers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "common/sqlite_row.h"
#include "common/value.h"

namespace halm::search {

// ---- documents

// A chunk to store; (doc_id, chunk_idx) names it.
struct NewDocChunk {
  std::string doc_id;
  std::int64_t chunk_idx = 0;
  std::string text;
  std::int64_t range_start = 0;
  std::int64_t range_end = 0;
};
const wire::RecordSpec<NewDocChunk>& new_doc_chunk_spec();
// Object form (unknown keys skipped) or the five-element array form.
std::expected<NewDocChunk, std::string> new_doc_chunk_from_json(const wire::Value& v);

struct DocSearchHit {
  std::int64_t chunk_id = 0;
  std::string doc_id;
  std::int64_t chunk_idx = 0;
  std::string text;
  std::optional<double> semantic_distance;  // absent: found by the full-text query only
  std::optional<double> bm25_rank;          // absent: found by the vector query only
};
std::string doc_search_hits_to_json(const std::vector<DocSearchHit>& hits);

struct DocChunkRow {
  std::int64_t chunk_idx = 0;
  std::string text;
  std::optional<std::string> context_blurb;
};
const sql::RowSpec<DocChunkRow>& doc_chunk_row();
std::string doc_chunk_rows_to_json(const std::vector<DocChunkRow>& rows);

// ---- notes

struct NoteRow {
  std::string id;
  std::string body;
  std::optional<std::string> list;
  std::optional<bool> done;
  std::optional<wire::Value> content;
  std::optional<wire::Value> due;
  std::optional<std::string> remind_at;
  std::optional<std::string> next_fire_at;
  std::optional<std::string> snoozed_to;
  std::optional<wire::Value> recurrence;
  std::optional<wire::Value> source;
  std::optional<bool> pinned;
  std::optional<std::string> color;
  std::optional<wire::Value> tags;
  std::optional<wire::Value> attachments;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> updated_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> deleted_at;
};

// The notes table's columns in its own order (which differs from the record's).
const sql::RowSpec<NoteRow>& note_row();
const wire::RecordSpec<NoteRow>& note_row_spec();
// Object form (camelCase keys, read in ascending key order) or the
// nineteen-element array form; JSON values come back with their object members
// in ascending key order.
std::expected<NoteRow, std::string> note_row_from_json(const wire::Value& v);
std::expected<std::vector<NoteRow>, std::string> note_rows_from_json(const wire::Value& v);
std::string note_rows_to_json(const std::vector<NoteRow>& notes);
// A stored JSON text: absent for NULL and for text that does not parse.
std::optional<wire::Value> json_column(const std::optional<std::string>& text);

}  // namespace halm::search
