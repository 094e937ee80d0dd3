// The run journal's row records, each declared once as a row spec (its SELECT
// list and its strict mapper), and the shared query helpers.
//
// Mappers read by position with a storage-class check and never coerce: a NULL
// where a value is required, another storage class, or text that is not UTF-8
// fails the row.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/sqlite.h"
#include "common/sqlite_row.h"
#include "common/try.h"

namespace halm::journal::run {

struct RunActuals {
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_write = 0;
  std::int64_t rounds = 0;
  std::int64_t attempts = 0;
  std::int64_t elapsed_ms = 0;
  bool operator==(const RunActuals&) const = default;
};

struct RunRow {
  std::string run_id;
  std::optional<std::string> pack_id;
  std::string owner_run_id;
  std::string relation_kind;
  std::optional<std::string> relation_run_id;
  std::optional<std::string> relation_node_id;
  std::optional<std::string> relation_ask_id;
  std::string door;
  std::string trigger;
  std::string surface;
  std::optional<std::string> agent_id;
  std::optional<std::string> schedule_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_id;
  std::string plan_version;
  std::string op_path_prefix;
  std::optional<std::string> manifest_hash;
  std::optional<std::int64_t> manifest_schema_version;
  std::string status;
  std::optional<std::string> error_class;
  std::int64_t started_ms = 0;
  std::optional<std::int64_t> terminal_ms;
  std::optional<RunActuals> actuals;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
};

struct NodeRow {
  std::string run_id;
  std::string node_id;
  std::optional<std::string> pack_id;
  std::string owner_run_id;
  std::optional<std::string> op_id;
  std::string plan_version;
  std::optional<std::string> effect_key;
  std::string kind;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_id;
  std::optional<std::int64_t> base_revision;
  std::optional<std::int64_t> observed_revision;
  std::optional<std::string> remote_op_id;
  std::optional<std::string> content_blob_hash;
  std::optional<std::int64_t> content_schema_version;
  std::string state;
  std::optional<std::string> error_class;
  std::int64_t attempt_count = 0;
  std::int64_t reconcile_count = 0;
  std::optional<std::string> receipt;
  std::optional<std::int64_t> prepared_ms;
  std::optional<std::int64_t> committing_ms;
  std::optional<std::int64_t> terminal_ms;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
};

struct AttemptRow {
  std::optional<std::string> pack_id;
  std::string run_id;
  std::string node_id;
  std::int64_t attempt_no = 0;
  std::string by_run_id;
  std::optional<std::string> tool_call_id;
  std::string kind;
  std::string state;
  std::int64_t started_ms = 0;
  std::optional<std::int64_t> ended_ms;
  std::optional<std::string> input_blob_hash;
  std::optional<std::int64_t> input_schema_version;
  std::optional<std::string> result_blob_hash;
  std::optional<std::int64_t> result_schema_version;
  std::optional<std::string> receipt_blob_hash;
  std::optional<std::string> error_class;
  bool effect_may_have_committed = false;
};

struct OutputRow {
  std::optional<std::string> pack_id;
  std::string run_id;
  std::int64_t seq = 0;
  std::string output_kind;
  std::optional<std::string> node_id;
  std::optional<std::int64_t> attempt_no;
  std::optional<std::string> tool_call_id;
  std::string name;
  std::string blob_hash;
  std::int64_t schema_version = 0;
  std::int64_t bytes = 0;
  std::int64_t created_ms = 0;
};

// ---- strict column reads (position checked, storage class checked, UTF-8 checked)
sql::Result<std::string> read_text(const sql::Stmt& st, int i);
sql::Result<std::optional<std::string>> read_opt_text(const sql::Stmt& st, int i);
sql::Result<std::int64_t> read_i64(const sql::Stmt& st, int i);
sql::Result<std::optional<std::int64_t>> read_opt_i64(const sql::Stmt& st, int i);
// A conversion failure of column i carrying `message`.
sql::Error conversion_error(const sql::Stmt& st, int i, std::string message);

// The journal's column reads as a row-spec policy, so rows keep its exact texts.
struct JournalReads {
  static sql::Result<std::string> read(const sql::Stmt& st, int i, std::type_identity<std::string>) {
    return read_text(st, i);
  }
  static sql::Result<std::optional<std::string>> read(const sql::Stmt& st, int i,
                                                      std::type_identity<std::optional<std::string>>) {
    return read_opt_text(st, i);
  }
  static sql::Result<std::int64_t> read(const sql::Stmt& st, int i, std::type_identity<std::int64_t>) {
    return read_i64(st, i);
  }
  static sql::Result<std::optional<std::int64_t>> read(const sql::Stmt& st, int i,
                                                       std::type_identity<std::optional<std::int64_t>>) {
    return read_opt_i64(st, i);
  }
  static sql::Result<bool> read(const sql::Stmt& st, int i, std::type_identity<bool>) {
    return HALM_TRY(read_i64(st, i)) != 0;
  }
};

template <class T>
using JournalRowSpec = sql::RowSpec<T, JournalReads>;

// Each row declared once: its SELECT list and its mapper.
const JournalRowSpec<RunRow>& run_row_spec();
const JournalRowSpec<NodeRow>& node_row_spec();
const JournalRowSpec<AttemptRow>& attempt_row_spec();
const JournalRowSpec<OutputRow>& output_row_spec();

sql::Result<std::string> map_text_row(const sql::Stmt& st);

// Every row mapped, in statement order; the first failing step or row ends
// the collection and is the result (nothing partial is answered).
template <class T, class Map>
sql::Result<std::vector<T>> collect_rows(sql::Stmt& st, Map&& map) {
  std::vector<T> out;
  for (;;) {
    const bool more = HALM_TRY(st.step());
    if (!more) return out;
    out.push_back(HALM_TRY(map(st)));
  }
}

// A parameter of a statement whose parameter list is built at run time.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string>;

// Binds params as ?1, ?2, ... after checking the statement takes exactly that many.
sql::Result<void> bind_params(sql::Stmt& st, const std::vector<Param>& params);

// Prepares, binds and collects; "prepare: ", "query: " and "row: " texts.
template <class T, class Map>
std::expected<std::vector<T>, std::string> query_rows(sql::Db& db, std::string_view sql_text,
                                                      const std::vector<Param>& params, Map&& map) {
  auto st = db.prepare(sql_text);
  if (!st) return std::unexpected("prepare: " + st.error().message);
  if (auto b = bind_params(*st, params); !b) return std::unexpected("query: " + b.error().message);
  auto rows = collect_rows<T>(*st, std::forward<Map>(map));
  if (!rows) return std::unexpected("row: " + rows.error().message);
  return std::move(*rows);
}

std::expected<std::vector<NodeRow>, std::string> query_node_rows(sql::Db& db, std::string_view sql_text,
                                                                 const std::vector<Param>& params);
// Column 0 of each row as text; the statement must take exactly one parameter.
std::expected<std::vector<std::string>, std::string> query_texts(sql::Db& db, std::string_view sql_text,
                                                                 std::string_view param);

// "?,?,?" for n values (the text of an id list inside "IN (...)").
std::string placeholders(std::size_t n);

}  // namespace halm::journal::run
