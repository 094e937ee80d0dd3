// A SQL row declared once: the SELECT list and the mapper come from the same
// declaration, so a column can never be read at the wrong position.
//
//   const sql::RowSpec<RunRow>& run_row() {
//     static const auto spec = sql::RowSpec<RunRow>()
//                                  .col("run_id", &RunRow::run_id)
//                                  .col("pack_id", &RunRow::pack_id)   // std::optional<std::string>: NULL allowed
//                                  .col("created_at", &RunRow::created_at);
//     return spec;
//   }
//   const std::string& select_run() {
//     static const std::string sql = "SELECT " + run_row().select_list() + " FROM runs WHERE run_id = ?1";
//     return sql;
//   }
//   auto row = sql::query_one(db, select_run(), run_row(), run_id);   // Result<std::optional<RunRow>>
//
// Specs and the SQL texts built from them live in function-local statics:
// namespace-scope objects in different files are built in no fixed order, so
// a text built from another file's spec could see it still empty.
//
// Columns are read through the wrapper's typed reads by default, so a NULL or
// a text where an integer was expected is an error. A store whose rows must
// be read with its own texts passes its column readers as `Reads` (a type
// with static `Result<M> read(const Stmt&, int, std::type_identity<M>)`
// overloads), or gives one column its own reader with `.col(name, member, fn)`.
// A column name may be any SQL expression ("COUNT(*)", "t.rowid"). Columns that
// make one member together (a nested record) are declared with `.cols`.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/sqlite.h"

namespace halm::sql {

// The wrapper's own typed reads.
struct TypedReads {
  static Result<std::int64_t> read(const Stmt& st, int i, std::type_identity<std::int64_t>) { return st.col_i64(i); }
  static Result<std::optional<std::int64_t>> read(const Stmt& st, int i, std::type_identity<std::optional<std::int64_t>>) {
    return st.col_opt_i64(i);
  }
  static Result<double> read(const Stmt& st, int i, std::type_identity<double>) { return st.col_f64(i); }
  static Result<std::optional<double>> read(const Stmt& st, int i, std::type_identity<std::optional<double>>) {
    if (st.is_null(i)) return std::optional<double>{};
    auto v = st.col_f64(i);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<double>(*v);
  }
  static Result<bool> read(const Stmt& st, int i, std::type_identity<bool>) {
    auto v = st.col_i64(i);
    if (!v) return std::unexpected(std::move(v).error());
    return *v != 0;
  }
  static Result<std::string> read(const Stmt& st, int i, std::type_identity<std::string>) { return st.col_text(i); }
  static Result<std::optional<std::string>> read(const Stmt& st, int i, std::type_identity<std::optional<std::string>>) {
    return st.col_opt_text(i);
  }
  static Result<std::vector<std::uint8_t>> read(const Stmt& st, int i, std::type_identity<std::vector<std::uint8_t>>) {
    auto v = st.col_blob(i);
    if (!v) return std::unexpected(std::move(v).error());
    return std::vector<std::uint8_t>(v->begin(), v->end());
  }
  static Result<std::optional<std::vector<std::uint8_t>>> read(const Stmt& st, int i,
                                                               std::type_identity<std::optional<std::vector<std::uint8_t>>>) {
    if (st.is_null(i)) return std::optional<std::vector<std::uint8_t>>{};
    auto v = read(st, i, std::type_identity<std::vector<std::uint8_t>>{});
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<std::vector<std::uint8_t>>(std::move(*v));
  }
};

template <class T, class Reads = TypedReads>
class RowSpec {
 public:
  // A column read by `Reads` into the member's type.
  template <class M>
  RowSpec& col(std::string_view name, M T::*member) {
    return add(name, [member](const Stmt& st, int i, T& out) -> Result<void> {
      auto v = Reads::read(st, i, std::type_identity<M>{});
      if (!v) return std::unexpected(std::move(v).error());
      out.*member = std::move(*v);
      return {};
    });
  }
  // A column with its own reader: Result<M>(const Stmt&, int).
  template <class M, class F>
  RowSpec& col(std::string_view name, M T::*member, F read) {
    return add(name, [member, read = std::move(read)](const Stmt& st, int i, T& out) -> Result<void> {
      auto v = read(st, i);
      if (!v) return std::unexpected(std::move(v).error());
      out.*member = std::move(*v);
      return {};
    });
  }

  // Several columns read together into one member (a nested record, say), by
  // read: Result<M>(const Stmt&, int first) with the group's first column index.
  template <class M, class F>
  RowSpec& cols(std::initializer_list<std::string_view> names, M T::*member, F read) {
    bool first = true;
    for (auto name : names) {
      if (first) {
        add(name, [member, read = std::move(read)](const Stmt& st, int i, T& out) -> Result<void> {
          auto v = read(st, i);
          if (!v) return std::unexpected(std::move(v).error());
          out.*member = std::move(*v);
          return {};
        });
        first = false;
      } else {
        add(name, [](const Stmt&, int, T&) -> Result<void> { return {}; });  // read with the group's first
      }
    }
    return *this;
  }

  // "a, b, c" in declared order.
  const std::string& select_list() const { return list_; }
  // The declared names, for INSERT column lists and tests.
  const std::vector<std::string>& names() const { return names_; }
  int size() const { return static_cast<int>(cols_.size()); }

  // A spec is also the mapper of its row, for helpers that take one.
  Result<T> operator()(const Stmt& st) const { return read(st); }

  // Maps the current row; the spec's columns start at `first`.
  Result<T> read(const Stmt& st, int first = 0) const {
    T out{};
    for (int k = 0; k < size(); ++k) {
      auto r = cols_[static_cast<std::size_t>(k)](st, first + k, out);
      if (!r) return std::unexpected(std::move(r).error());
    }
    return out;
  }

 private:
  using ColFn = std::function<Result<void>(const Stmt&, int, T&)>;
  RowSpec& add(std::string_view name, ColFn fn) {
    if (!list_.empty()) list_ += ", ";
    list_ += name;
    names_.emplace_back(name);
    cols_.push_back(std::move(fn));
    return *this;
  }
  std::string list_;
  std::vector<std::string> names_;
  std::vector<ColFn> cols_;
};

// Steps a bound statement to its end and maps every row.
template <class T, class Reads>
Result<std::vector<T>> collect(Stmt& st, const RowSpec<T, Reads>& spec) {
  std::vector<T> out;
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return out;
    auto row = spec.read(st);
    if (!row) return std::unexpected(std::move(row).error());
    out.push_back(std::move(*row));
  }
}

// Prepares sql, binds args as ?1, ?2, ..., and maps every row.
template <class T, class Reads, class... A>
Result<std::vector<T>> query_all(Db& db, std::string_view sql, const RowSpec<T, Reads>& spec, const A&... args) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b).error());
  return collect(*st, spec);
}

// The first row, mapped; none when the query has no row.
template <class T, class Reads, class... A>
Result<std::optional<T>> query_one(Db& db, std::string_view sql, const RowSpec<T, Reads>& spec, const A&... args) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b).error());
  auto more = st->step();
  if (!more) return std::unexpected(std::move(more).error());
  if (!*more) return std::optional<T>{};
  auto row = spec.read(*st);
  if (!row) return std::unexpected(std::move(row).error());
  return std::optional<T>(std::move(*row));
}

}  // namespace halm::sql
