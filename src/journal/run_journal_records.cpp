/*
 * Reads rows of a prepared SQLite statement into typed journal records, without letting SQLite
 * coerce values. The row mappers pull columns by fixed position through the read helpers, which
 * check the index, then the storage class, then the content. The first failure leaves the mapper
 * through HALM_TRY as an sql::Error, and the half-filled record is discarded. A query's select
 * list must therefore keep the exact column order its mapper expects. The query helpers pair
 * caller-supplied SQL and parameters with one of these mappers.
 */
#include "journal/run_journal_records.h"

#include <fmt/format.h>

#include "common/text.h"

namespace halm::journal {

namespace {

// The message looks up the column name by index, so callers run in_range before they get here.
sql::Error row_error(const sql::Stmt& st, int i, std::string_view found, std::string_view want) {
  sql::Error e;
  e.code = SQLITE_MISMATCH;
  e.op = "row";
  e.message = fmt::format("invalid column type {} at index {} ({}), expected {}", found, i, st.column_name(i), want);
  return e;
}

// Column indexes start at 0, so a 31-column row accepts 30 and rejects 31. SQLite leaves a column
// read outside this range undefined, which is why the read helpers start with this check.
sql::Result<void> in_range(const sql::Stmt& st, int i) {
  if (i < 0 || i >= st.column_count()) {
    sql::Error e;
    e.code = SQLITE_RANGE;
    e.op = "row";
    e.message = fmt::format("invalid column index {}", i);
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace

// Meant for a value whose storage class is right but whose content is not. It shares
// SQLITE_MISMATCH with row_error, so only the message text tells the two apart.
sql::Error conversion_error(const sql::Stmt& st, int i, std::string message) {
  sql::Error e;
  e.code = SQLITE_MISMATCH;
  e.op = "row";
  e.message = fmt::format("conversion error at index {} ({}): {}", i, st.column_name(i), message);
  return e;
}

// The storage class must already be TEXT: an integer 5 is an error and does not become "5", and
// NULL is an error too. SQLite does not verify the encoding of stored text, so the bytes are
// validated as UTF-8 before they are returned.
sql::Result<std::string> read_text(const sql::Stmt& st, int i) {
  HALM_TRY_VOID(in_range(st, i));
  const int t = st.column_type(i);
  if (t != SQLITE_TEXT) return std::unexpected(row_error(st, i, sql::type_name(t), "TEXT"));
  auto v = HALM_TRY(st.col_text(i));
  if (auto u = text::validate_utf8(v); !u) return std::unexpected(conversion_error(st, i, u.error()));
  return v;
}

// Only NULL gives an empty optional. An empty string stays a present value, and a non-text value
// is still an error.
sql::Result<std::optional<std::string>> read_opt_text(const sql::Stmt& st, int i) {
  HALM_TRY_VOID(in_range(st, i));
  if (st.is_null(i)) return std::optional<std::string>{};
  return std::optional<std::string>(HALM_TRY(read_text(st, i)));
}

// A REAL such as 3.0 is rejected, not truncated, because only the INTEGER storage class passes.
sql::Result<std::int64_t> read_i64(const sql::Stmt& st, int i) {
  HALM_TRY_VOID(in_range(st, i));
  const int t = st.column_type(i);
  if (t != SQLITE_INTEGER) return std::unexpected(row_error(st, i, sql::type_name(t), "INTEGER"));
  return st.col_i64(i);
}

// Keeps a stored 0 distinct from NULL, which callers can still fold together with value_or.
sql::Result<std::optional<std::int64_t>> read_opt_i64(const sql::Stmt& st, int i) {
  HALM_TRY_VOID(in_range(st, i));
  if (st.is_null(i)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(HALM_TRY(read_i64(st, i)));
}

// Expects 31 columns, 0 to 30. Columns read with read_text or read_i64 are mandatory, so a NULL in
// one of them fails the whole row.
sql::Result<RunRow> map_run_row(const sql::Stmt& st) {
  RunRow r;
  r.run_id = HALM_TRY(read_text(st, 0));
  r.pack_id = HALM_TRY(read_opt_text(st, 1));
  r.owner_run_id = HALM_TRY(read_text(st, 2));
  r.relation_kind = HALM_TRY(read_text(st, 3));
  r.relation_run_id = HALM_TRY(read_opt_text(st, 4));
  r.relation_node_id = HALM_TRY(read_opt_text(st, 5));
  r.relation_ask_id = HALM_TRY(read_opt_text(st, 6));
  r.door = HALM_TRY(read_text(st, 7));
  r.trigger = HALM_TRY(read_text(st, 8));
  r.surface = HALM_TRY(read_text(st, 9));
  r.agent_id = HALM_TRY(read_opt_text(st, 10));
  r.schedule_id = HALM_TRY(read_opt_text(st, 11));
  r.parent_run_id = HALM_TRY(read_opt_text(st, 12));
  r.parent_node_id = HALM_TRY(read_opt_text(st, 13));
  r.plan_version = HALM_TRY(read_text(st, 14));
  r.op_path_prefix = HALM_TRY(read_text(st, 15));
  r.manifest_hash = HALM_TRY(read_opt_text(st, 16));
  r.manifest_schema_version = HALM_TRY(read_opt_i64(st, 17));
  r.status = HALM_TRY(read_text(st, 18));
  r.error_class = HALM_TRY(read_opt_text(st, 19));
  r.started_ms = HALM_TRY(read_i64(st, 20));
  r.terminal_ms = HALM_TRY(read_opt_i64(st, 21));
  // tokens_in alone decides whether the run carries actuals.
  if (auto tokens_in = HALM_TRY(read_opt_i64(st, 22))) {
    RunActuals a;
    a.tokens_in = *tokens_in;
    // A NULL counter becomes 0 once tokens_in is present, so 120 followed by NULLs gives 120 and
    // zeros. A value of the wrong type still fails the row. When tokens_in is NULL, columns 23 to
    // 28 are not read at all.
    a.tokens_out = HALM_TRY(read_opt_i64(st, 23)).value_or(0);
    a.cache_read = HALM_TRY(read_opt_i64(st, 24)).value_or(0);
    a.cache_write = HALM_TRY(read_opt_i64(st, 25)).value_or(0);
    a.rounds = HALM_TRY(read_opt_i64(st, 26)).value_or(0);
    a.attempts = HALM_TRY(read_opt_i64(st, 27)).value_or(0);
    a.elapsed_ms = HALM_TRY(read_opt_i64(st, 28)).value_or(0);
    r.actuals = a;
  }
  r.created_ms = HALM_TRY(read_i64(st, 29));
  r.updated_ms = HALM_TRY(read_i64(st, 30));
  return r;
}

// Expects 25 columns, 0 to 24. The order of assignments is free, but the index numbers must follow
// the select list.
sql::Result<NodeRow> map_node_row(const sql::Stmt& st) {
  NodeRow n;
  n.run_id = HALM_TRY(read_text(st, 0));
  n.node_id = HALM_TRY(read_text(st, 1));
  n.pack_id = HALM_TRY(read_opt_text(st, 2));
  n.owner_run_id = HALM_TRY(read_text(st, 3));
  n.op_id = HALM_TRY(read_opt_text(st, 4));
  n.plan_version = HALM_TRY(read_text(st, 5));
  n.effect_key = HALM_TRY(read_opt_text(st, 6));
  n.kind = HALM_TRY(read_text(st, 7));
  n.target_kind = HALM_TRY(read_opt_text(st, 8));
  n.target_id = HALM_TRY(read_opt_text(st, 9));
  n.base_revision = HALM_TRY(read_opt_i64(st, 10));
  n.observed_revision = HALM_TRY(read_opt_i64(st, 11));
  n.remote_op_id = HALM_TRY(read_opt_text(st, 12));
  // These two columns sit at the end of the select list, after updated_ms at 22, although they are
  // assigned in the middle here.
  n.content_blob_hash = HALM_TRY(read_opt_text(st, 23));
  n.content_schema_version = HALM_TRY(read_opt_i64(st, 24));
  n.state = HALM_TRY(read_text(st, 13));
  n.error_class = HALM_TRY(read_opt_text(st, 14));
  n.attempt_count = HALM_TRY(read_i64(st, 15));
  n.reconcile_count = HALM_TRY(read_i64(st, 16));
  n.receipt = HALM_TRY(read_opt_text(st, 17));
  n.prepared_ms = HALM_TRY(read_opt_i64(st, 18));
  n.committing_ms = HALM_TRY(read_opt_i64(st, 19));
  n.terminal_ms = HALM_TRY(read_opt_i64(st, 20));
  n.created_ms = HALM_TRY(read_i64(st, 21));
  n.updated_ms = HALM_TRY(read_i64(st, 22));
  return n;
}

// Expects 17 columns, 0 to 16, with receipt_blob_hash at 15 and pack_id last at 16.
sql::Result<AttemptRow> map_attempt_row(const sql::Stmt& st) {
  AttemptRow a;
  a.pack_id = HALM_TRY(read_opt_text(st, 16));
  a.run_id = HALM_TRY(read_text(st, 0));
  a.node_id = HALM_TRY(read_text(st, 1));
  a.attempt_no = HALM_TRY(read_i64(st, 2));
  a.by_run_id = HALM_TRY(read_text(st, 3));
  a.tool_call_id = HALM_TRY(read_opt_text(st, 4));
  a.kind = HALM_TRY(read_text(st, 5));
  a.state = HALM_TRY(read_text(st, 6));
  a.started_ms = HALM_TRY(read_i64(st, 7));
  a.ended_ms = HALM_TRY(read_opt_i64(st, 8));
  a.input_blob_hash = HALM_TRY(read_opt_text(st, 9));
  a.input_schema_version = HALM_TRY(read_opt_i64(st, 10));
  a.result_blob_hash = HALM_TRY(read_opt_text(st, 11));
  a.result_schema_version = HALM_TRY(read_opt_i64(st, 12));
  a.receipt_blob_hash = HALM_TRY(read_opt_text(st, 15));
  a.error_class = HALM_TRY(read_opt_text(st, 13));
  // The flag is stored as an integer and any nonzero value means true. NULL is an error and is not
  // taken as false.
  a.effect_may_have_committed = HALM_TRY(read_i64(st, 14)) != 0;
  return a;
}

// Expects 12 columns, 0 to 11. Here pack_id comes first, unlike in the run, node and attempt
// layouts.
sql::Result<OutputRow> map_output_row(const sql::Stmt& st) {
  OutputRow o;
  o.pack_id = HALM_TRY(read_opt_text(st, 0));
  o.run_id = HALM_TRY(read_text(st, 1));
  o.seq = HALM_TRY(read_i64(st, 2));
  o.output_kind = HALM_TRY(read_text(st, 3));
  o.node_id = HALM_TRY(read_opt_text(st, 4));
  o.attempt_no = HALM_TRY(read_opt_i64(st, 5));
  o.tool_call_id = HALM_TRY(read_opt_text(st, 6));
  o.name = HALM_TRY(read_text(st, 7));
  o.blob_hash = HALM_TRY(read_text(st, 8));
  o.schema_version = HALM_TRY(read_i64(st, 9));
  o.bytes = HALM_TRY(read_i64(st, 10));
  o.created_ms = HALM_TRY(read_i64(st, 11));
  return o;
}

sql::Result<std::string> map_text_row(const sql::Stmt& st) { return read_text(st, 0); }

// Requires an exact match in count, because SQLite treats an unbound parameter as NULL and would
// run the query with wrong results instead of failing.
sql::Result<void> bind_params(sql::Stmt& st, const std::vector<Param>& params) {
  const int want = sqlite3_bind_parameter_count(st.raw());
  if (want != static_cast<int>(params.size())) {
    sql::Error e;
    e.code = SQLITE_RANGE;
    e.op = "bind";
    e.message = fmt::format("wrong number of parameters passed to query. Got {}, needed {}", params.size(), want);
    return std::unexpected(std::move(e));
  }
  // SQLite numbers bind parameters from 1, so the counter is raised before it is used.
  int i = 0;
  for (const auto& p : params) {
    ++i;
    // The visit selects the bind overload for the type the variant currently holds.
    sql::Result<void> r = std::visit([&](const auto& v) { return st.bind(i, v); }, p);
    if (!r) return r;
  }
  return {};
}

// The SQL must select columns in the order map_node_row reads them.
std::expected<std::vector<NodeRow>, std::string> query_node_rows(sql::Db& db, std::string_view sql_text,
                                                                 const std::vector<Param>& params) {
  return query_rows<NodeRow>(db, sql_text, params, map_node_row);
}

// Passes a one-element parameter list holding its own copy of param, and takes column 0 of the
// result rows as text.
std::expected<std::vector<std::string>, std::string> query_texts(sql::Db& db, std::string_view sql_text,
                                                                 std::string_view param) {
  return query_rows<std::string>(db, sql_text, {Param(std::string(param))}, map_text_row);
}

// For n = 3 this gives "?,?,?", and for 0 an empty string. The caller has to bind exactly n values
// for these marks.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

}  // namespace halm::journal
