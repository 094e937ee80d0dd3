/*
 * Stores, lists, deletes and searches notes, and keeps small key and value pairs beside them. Each
 * store call borrows a connection through with_conn for the length of one lambda. note_row()
 * supplies the column order shared by the listing and upsert statements, and write_note binds its
 * values in that order for both the single and the bulk path. The full-text table is filled by
 * triggers on notes, not by statements here.
 */
#include "search/notes.h"

#include "common/json_writer.h"
#include "common/sqlite_row.h"
#include "common/text.h"

namespace halm::search::notes {

namespace {

using storage::Domain;
using storage::StorageError;

// An insert that updates in place on conflict: the row keeps its rowid and the
// update trigger rewrites the full-text row (a replace would delete without
// firing the delete trigger and leave an orphan full-text row per edit).
const std::string& upsert_sql() {
  // Built on the first call and then reused, so note_row() is not needed during static
  // initialisation.
  static const std::string text = [] {
  std::string cols = note_row().select_list();
  // The 19 placeholders, the columns of note_row() and the arguments in write_note must agree in
  // number and order. A new column means changing all three.
  std::string sql = "INSERT INTO notes (" + cols +
                    ")\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)\n"
                    "ON CONFLICT(id) DO UPDATE SET\n";
  const auto& names = note_row().names();
  // Starts at 1 to skip id, the conflict key. The name excluded stands for the row the insert
  // tried to add, so body yields "body = excluded.body".
  for (std::size_t i = 1; i < names.size(); ++i) {
    sql += names[i] + " = excluded." + names[i];
    sql += i + 1 < names.size() ? ",\n" : "";
  }
  return sql;
  }();
  return text;
}
const std::string& list_all_sql() {
  // The id breaks ties between notes created at the same time, which keeps the order stable.
  static const std::string text = "SELECT " + note_row().select_list() + " FROM notes ORDER BY created_at ASC, id ASC";
  return text;
}
constexpr std::string_view kDelete = "DELETE FROM notes WHERE id = ?1";
// FTS5 gives better matches a smaller rank, so ascending order puts the best first. There is no
// filter on deleted_at, so soft-deleted notes are found too.
constexpr std::string_view kSearch =
    "SELECT n.id FROM notes_fts f JOIN notes n ON n.rowid = f.rowid WHERE notes_fts MATCH ?1 ORDER BY rank";
constexpr std::string_view kMetaGet = "SELECT value FROM meta WHERE key = ?1";
constexpr std::string_view kMetaSet = "INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)";

std::optional<std::string> json_text(const std::optional<wire::Value>& v) {
  if (!v) return std::nullopt;
  return wire::write_compact_sorted(*v);
}
// Keeps three states apart in the column: NULL for not given, 0 for false and 1 for true.
std::optional<std::int64_t> flag(const std::optional<bool>& b) {
  if (!b) return std::nullopt;
  return *b ? 1 : 0;
}

sql::Result<void> write_note(sql::Db& db, const NoteRow& n) {
  auto r = db.execute(upsert_sql(), n.id, n.body, json_text(n.content), n.list, flag(n.done), json_text(n.due), n.remind_at,
                      n.next_fire_at, n.snoozed_to, json_text(n.recurrence), json_text(n.source), flag(n.pinned),
                      n.color, json_text(n.tags), json_text(n.attachments), n.created_at, n.updated_at,
                      n.completed_at, n.deleted_at);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::string phrase_query(std::string_view query) {
  const std::string_view t = text::trim(query);
  if (t.empty()) return {};
  std::string out = "\"";
  for (char c : t) {
    // A lone quote would end the FTS5 string and let the rest be read as query syntax. The input
    // say "hi" becomes "say ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

StorageResult<void> upsert_note(const NoteRow& n, storage::StorePool& p) {
  return p.with_conn(Domain::Notes, [&](sql::Db& db) -> StorageResult<void> { return write_note(db, n); });
}

StorageResult<std::uint64_t> bulk_upsert(const std::vector<NoteRow>& notes, storage::StorePool& p) {
  return p.with_conn(Domain::Notes, [&](sql::Db& db) -> StorageResult<std::uint64_t> {
    return sql::with_transaction(
        db,
        [&]() -> StorageResult<std::uint64_t> {
          // The first failing note leaves the lambda with its error, which undoes the notes before
          // it. The count is the length of the list, so an id given twice counts twice and its
          // later entry wins.
          for (const auto& n : notes) HALM_TRY_VOID(write_note(db, n));
          return static_cast<std::uint64_t>(notes.size());
        },
        [](std::string_view, const sql::Error& e) { return StorageError(e); }, "BEGIN DEFERRED");
  });
}

StorageResult<void> delete_note(std::string_view id, storage::StorePool& p) {
  return p.with_conn(Domain::Notes, [&](sql::Db& db) -> StorageResult<void> {
    // Deleting an id that does not exist succeeds as well. The row is really removed, and the
    // delete trigger takes its full-text row with it.
    HALM_TRY_VOID(db.execute(kDelete, id));
    return {};
  });
}

StorageResult<std::vector<NoteRow>> list_all(storage::StorePool& p) {
  return p.with_conn(Domain::Notes, [&](sql::Db& db) -> StorageResult<std::vector<NoteRow>> {
    return sql::query_all(db, list_all_sql(), note_row());
  });
}

StorageResult<std::vector<std::string>> search_ids(std::string_view query, storage::StorePool& p) {
  const std::string phrase = phrase_query(query);
  // Blank input answers with no ids before a connection is borrowed.
  if (phrase.empty()) return std::vector<std::string>{};
  return p.with_conn(Domain::Notes, [&](sql::Db& db) -> StorageResult<std::vector<std::string>> {
    auto st = HALM_TRY(db.prepare(kSearch));
    HALM_TRY_VOID(st.bind(1, phrase));
    std::vector<std::string> ids;
    for (;;) {
      // A false step means there are no more rows. An error in any step returns at once and drops
      // the ids collected so far.
      if (!HALM_TRY(st.step())) return ids;
      ids.push_back(HALM_TRY(st.col_text(0)));
    }
  });
}

StorageResult<std::optional<std::string>> meta_get(std::string_view key, storage::StorePool& p) {
  return p.with_conn(Domain::Notes, [&](sql::Db& db) -> StorageResult<std::optional<std::string>> {
    // A missing key gives an empty optional, while a failed read is passed on as an error.
    return db.query_text(kMetaGet, key);
  });
}

StorageResult<void> meta_set(std::string_view key, std::string_view value, storage::StorePool& p) {
  return p.with_conn(Domain::Notes, [&](sql::Db& db) -> StorageResult<void> {
    HALM_TRY_VOID(db.execute(kMetaSet, key, value));
    return {};
  });
}

}  // namespace halm::search::notes
