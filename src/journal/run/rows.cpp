/*
 * Turns SQLite result rows into typed records and binds parameter lists that are built at run
 * time. The strict readers check position, then storage class, then for text the encoding, and
 * report a mismatch as an error instead of converting. The row specs tie column names to record
 * members and serve as mappers for query_rows, which prepares, binds through bind_params and
 * collects. Since mapping goes by position, a statement must select its columns in the order its
 * spec declares them. The specs are built on first use and shared from then on.
 */
#include "journal/run/rows.h"

#include <fmt/format.h>

#include "common/text.h"

namespace halm::journal::run {

namespace {

// For a value of the wrong storage class. It asks for the column name, so the index must have
// passed in_range before.
sql::Error row_error(const sql::Stmt& st, int i, std::string_view found, std::string_view want) {
  sql::Error e;
  e.code = SQLITE_MISMATCH;
  e.op = "row";
  e.message = fmt::format("invalid column type {} at index {} ({}), expected {}", found, i, st.column_name(i), want);
  return e;
}

// SQLite leaves column access with an index out of range undefined, so the readers call this
// before they touch the column. With 3 columns, 0 to 2 pass, and -1 and 3 give SQLITE_RANGE.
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

// For a value whose storage class is right but whose content cannot be used, such as broken UTF-8
// or JSON. As in row_error, the index must be valid.
sql::Error conversion_error(const sql::Stmt& st, int i, std::string message) {
  sql::Error e;
  e.code = SQLITE_MISMATCH;
  e.op = "row";
  e.message = fmt::format("conversion error at index {} ({}): {}", i, st.column_name(i), message);
  return e;
}

sql::Result<std::string> read_text(const sql::Stmt& st, int i) {
  HALM_TRY_VOID(in_range(st, i));
  // The type is asked before the text is fetched, because SQLite's text access would turn a number
  // into text and hide the mismatch. NULL has a storage class of its own and fails here too.
  const int t = st.column_type(i);
  if (t != SQLITE_TEXT) return std::unexpected(row_error(st, i, sql::type_name(t), "TEXT"));
  auto v = HALM_TRY(st.col_text(i));
  // SQLite does not check the encoding of text it stores, so a TEXT value can still hold invalid
  // bytes.
  if (auto u = text::validate_utf8(v); !u) return std::unexpected(conversion_error(st, i, u.error()));
  return v;
}

// Only NULL becomes an empty optional. An empty string stays a present value, and a wrong storage
// class is still an error.
sql::Result<std::optional<std::string>> read_opt_text(const sql::Stmt& st, int i) {
  HALM_TRY_VOID(in_range(st, i));
  if (st.is_null(i)) return std::optional<std::string>{};
  return std::optional<std::string>(HALM_TRY(read_text(st, i)));
}

sql::Result<std::int64_t> read_i64(const sql::Stmt& st, int i) {
  HALM_TRY_VOID(in_range(st, i));
  const int t = st.column_type(i);
  // No conversion takes place: a REAL 3.0 or the text '3' fails just as NULL does.
  if (t != SQLITE_INTEGER) return std::unexpected(row_error(st, i, sql::type_name(t), "INTEGER"));
  return st.col_i64(i);
}

// NULL is sorted out first, because read_i64 would refuse it.
sql::Result<std::optional<std::int64_t>> read_opt_i64(const sql::Stmt& st, int i) {
  HALM_TRY_VOID(in_range(st, i));
  if (st.is_null(i)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(HALM_TRY(read_i64(st, i)));
}

// The function-local static is built once, on the first call, and the reference stays valid for
// the rest of the program. Whether a column may be NULL follows from its member: a plain member
// fails the row on NULL, an optional one takes it.
const JournalRowSpec<RunRow>& run_row_spec() {
  static const auto spec =
      JournalRowSpec<RunRow>()
          .col("run_id", &RunRow::run_id)
          .col("pack_id", &RunRow::pack_id)
          .col("owner_run_id", &RunRow::owner_run_id)
          .col("relation_kind", &RunRow::relation_kind)
          .col("relation_run_id", &RunRow::relation_run_id)
          .col("relation_node_id", &RunRow::relation_node_id)
          .col("relation_ask_id", &RunRow::relation_ask_id)
          .col("door", &RunRow::door)
          .col("trigger", &RunRow::trigger)
          .col("surface", &RunRow::surface)
          .col("agent_id", &RunRow::agent_id)
          .col("schedule_id", &RunRow::schedule_id)
          .col("parent_run_id", &RunRow::parent_run_id)
          .col("parent_node_id", &RunRow::parent_node_id)
          .col("plan_version", &RunRow::plan_version)
          .col("op_path_prefix", &RunRow::op_path_prefix)
          .col("manifest_hash", &RunRow::manifest_hash)
          .col("manifest_schema_version", &RunRow::manifest_schema_version)
          .col("status", &RunRow::status)
          .col("error_class", &RunRow::error_class)
          .col("started_ms", &RunRow::started_ms)
          .col("terminal_ms", &RunRow::terminal_ms)
          // tokens_in alone decides whether the run carries actuals.
          .cols({"tokens_in", "tokens_out", "cache_read", "cache_write", "rounds", "attempts", "elapsed_ms"},
                &RunRow::actuals,
                [](const sql::Stmt& st, int i) -> sql::Result<std::optional<RunActuals>> {
                  // Here i is the position of tokens_in, and the offsets below follow the name
                  // list above. With 22 columns declared before it, tokens_in is column 22 and
                  // elapsed_ms column 28, so a change in the list must be made in the offsets too.
                  auto tokens_in = HALM_TRY(read_opt_i64(st, i));
                  // Tests for NULL, not for zero: a run with 0 stored in tokens_in still has
                  // actuals.
                  if (!tokens_in) return std::optional<RunActuals>{};
                  RunActuals a;
                  a.tokens_in = *tokens_in;
                  // NULL in one of the other six counts as 0, but a value of the wrong storage
                  // class still fails the row.
                  a.tokens_out = HALM_TRY(read_opt_i64(st, i + 1)).value_or(0);
                  a.cache_read = HALM_TRY(read_opt_i64(st, i + 2)).value_or(0);
                  a.cache_write = HALM_TRY(read_opt_i64(st, i + 3)).value_or(0);
                  a.rounds = HALM_TRY(read_opt_i64(st, i + 4)).value_or(0);
                  a.attempts = HALM_TRY(read_opt_i64(st, i + 5)).value_or(0);
                  a.elapsed_ms = HALM_TRY(read_opt_i64(st, i + 6)).value_or(0);
                  return std::optional<RunActuals>(a);
                })
          .col("created_ms", &RunRow::created_ms)
          .col("updated_ms", &RunRow::updated_ms);
  return spec;
}

// The content columns come last here but stand earlier in NodeRow. That does no harm, as each
// column is tied to its member by pointer and not by the order of the struct.
const JournalRowSpec<NodeRow>& node_row_spec() {
  static const auto spec = JournalRowSpec<NodeRow>()
                               .col("run_id", &NodeRow::run_id)
                               .col("node_id", &NodeRow::node_id)
                               .col("pack_id", &NodeRow::pack_id)
                               .col("owner_run_id", &NodeRow::owner_run_id)
                               .col("op_id", &NodeRow::op_id)
                               .col("plan_version", &NodeRow::plan_version)
                               .col("effect_key", &NodeRow::effect_key)
                               .col("kind", &NodeRow::kind)
                               .col("target_kind", &NodeRow::target_kind)
                               .col("target_id", &NodeRow::target_id)
                               .col("base_revision", &NodeRow::base_revision)
                               .col("observed_revision", &NodeRow::observed_revision)
                               .col("remote_op_id", &NodeRow::remote_op_id)
                               .col("state", &NodeRow::state)
                               .col("error_class", &NodeRow::error_class)
                               .col("attempt_count", &NodeRow::attempt_count)
                               .col("reconcile_count", &NodeRow::reconcile_count)
                               .col("receipt", &NodeRow::receipt)
                               .col("prepared_ms", &NodeRow::prepared_ms)
                               .col("committing_ms", &NodeRow::committing_ms)
                               .col("terminal_ms", &NodeRow::terminal_ms)
                               .col("created_ms", &NodeRow::created_ms)
                               .col("updated_ms", &NodeRow::updated_ms)
                               .col("content_blob_hash", &NodeRow::content_blob_hash)
                               .col("content_schema_version", &NodeRow::content_schema_version);
  return spec;
}

// effect_may_have_committed is a bool, which JournalReads takes from an INTEGER: 0 is false, other
// numbers are true, and NULL fails the row.
const JournalRowSpec<AttemptRow>& attempt_row_spec() {
  static const auto spec = JournalRowSpec<AttemptRow>()
                               .col("run_id", &AttemptRow::run_id)
                               .col("node_id", &AttemptRow::node_id)
                               .col("attempt_no", &AttemptRow::attempt_no)
                               .col("by_run_id", &AttemptRow::by_run_id)
                               .col("tool_call_id", &AttemptRow::tool_call_id)
                               .col("kind", &AttemptRow::kind)
                               .col("state", &AttemptRow::state)
                               .col("started_ms", &AttemptRow::started_ms)
                               .col("ended_ms", &AttemptRow::ended_ms)
                               .col("input_blob_hash", &AttemptRow::input_blob_hash)
                               .col("input_schema_version", &AttemptRow::input_schema_version)
                               .col("result_blob_hash", &AttemptRow::result_blob_hash)
                               .col("result_schema_version", &AttemptRow::result_schema_version)
                               .col("error_class", &AttemptRow::error_class)
                               .col("effect_may_have_committed", &AttemptRow::effect_may_have_committed)
                               .col("receipt_blob_hash", &AttemptRow::receipt_blob_hash)
                               .col("pack_id", &AttemptRow::pack_id);
  return spec;
}

// An output may lack its pack, node, attempt number and tool call; the other columns must hold a
// value.
const JournalRowSpec<OutputRow>& output_row_spec() {
  static const auto spec = JournalRowSpec<OutputRow>()
                               .col("pack_id", &OutputRow::pack_id)
                               .col("run_id", &OutputRow::run_id)
                               .col("seq", &OutputRow::seq)
                               .col("output_kind", &OutputRow::output_kind)
                               .col("node_id", &OutputRow::node_id)
                               .col("attempt_no", &OutputRow::attempt_no)
                               .col("tool_call_id", &OutputRow::tool_call_id)
                               .col("name", &OutputRow::name)
                               .col("blob_hash", &OutputRow::blob_hash)
                               .col("schema_version", &OutputRow::schema_version)
                               .col("bytes", &OutputRow::bytes)
                               .col("created_ms", &OutputRow::created_ms);
  return spec;
}

// Mapper for statements that select one text column. NULL in it is an error, so the query must not
// yield one.
sql::Result<std::string> map_text_row(const sql::Stmt& st) { return read_text(st, 0); }

sql::Result<void> bind_params(sql::Stmt& st, const std::vector<Param>& params) {
  // SQLite answers the highest parameter number, not the number of places. A statement that uses
  // ?1 twice and ?2 once needs 2 values, while each plain ? takes a number of its own.
  const int want = sqlite3_bind_parameter_count(st.raw());
  // Checked up front because SQLite treats an unbound parameter as NULL: a comparison with it
  // matches nothing, and the missing value would go unnoticed.
  if (want != static_cast<int>(params.size())) {
    sql::Error e;
    e.code = SQLITE_RANGE;
    e.op = "bind";
    e.message = fmt::format("wrong number of parameters passed to query. Got {}, needed {}", params.size(), want);
    return std::unexpected(std::move(e));
  }
  int i = 0;
  for (const auto& p : params) {
    // Raised before the bind, since SQLite numbers parameters from 1.
    ++i;
    // The visit picks the bind overload for the type the variant holds: null, integer or string.
    sql::Result<void> r = std::visit([&](const auto& v) { return st.bind(i, v); }, p);
    if (!r) return r;
  }
  return {};
}

// The spec itself is the mapper, so sql_text must select the node columns in the order of
// node_row_spec.
std::expected<std::vector<NodeRow>, std::string> query_node_rows(sql::Db& db, std::string_view sql_text,
                                                                 const std::vector<Param>& params) {
  return query_rows<NodeRow>(db, sql_text, params, node_row_spec());
}

std::expected<std::vector<std::string>, std::string> query_texts(sql::Db& db, std::string_view sql_text,
                                                                 std::string_view param) {
  return query_rows<std::string>(db, sql_text, {Param(std::string(param))}, map_text_row);
}

// For n = 3 the result is "?,?,?" and for 0 it is empty. The values are bound from left to right,
// so the parameter list must keep the order of the ids.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

}  // namespace halm::journal::run
