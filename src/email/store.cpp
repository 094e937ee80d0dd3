/*
 * Reads and writes rows of the emails table, each operation running on a connection the pool lends
 * for the Mail domain. Adding a mail is the multi-step path: upsert the row, look up its id,
 * replace the full-text entry stored under that id, then queue an embedding job, in one
 * transaction. The other writes are single UPDATE statements, and deletion only stamps deleted_at,
 * which the read queries filter out. Rows are read through email_row_spec(), which also supplies
 * the SELECT column list, so the two stay in step.
 */
#include "email/store.h"

#include <algorithm>

#include "common/clock.h"
#include "common/try.h"
#include "search/embed_worker.h"

namespace halm::email {

namespace {

using storage::Domain;
using storage::StorageError;

StorageError sqlite_error(const sql::Error& e) { return StorageError(e); }

// These columns are the upsert's conflict key, so this finds the row whether it was just inserted
// or already there. The last insert rowid would not serve, since SQLite leaves it unchanged when
// the conflict branch updates.
constexpr std::string_view kFindId = "SELECT id FROM emails WHERE account_id = ?1 AND folder = ?2 AND uid = ?3";

// The entry is replaced by the one the request makes: a value it leaves out
// is indexed as empty text even where the row keeps its earlier value.
constexpr std::string_view kDeleteFts = "DELETE FROM emails_fts WHERE rowid = ?1";
constexpr std::string_view kIndexEntry =
    "INSERT INTO emails_fts(rowid, subject, snippet, from_name, from_addr) VALUES (?1, ?2, ?3, ?4, ?5)";

// A null in the request keeps the stored value through COALESCE: a second add with a snippet but
// no subject changes only the former. unread and has_attach are bound as 0 or 1, so they always
// overwrite, and leaving them out stores 0. added_at is absent from the update list and keeps the
// time of first insertion, while clearing deleted_at brings a soft-deleted row back under its old
// id.
constexpr std::string_view kUpsert = R"sql(
INSERT INTO emails (account_id, folder, uid, thread_id, from_addr, from_name, to_addrs, subject, snippet,
                    date, unread, has_attach, body_path, size_bytes, added_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)
ON CONFLICT (account_id, folder, uid) DO UPDATE SET
  thread_id = COALESCE(excluded.thread_id, emails.thread_id),
  from_addr = COALESCE(excluded.from_addr, emails.from_addr),
  from_name = COALESCE(excluded.from_name, emails.from_name),
  to_addrs = COALESCE(excluded.to_addrs, emails.to_addrs),
  subject = COALESCE(excluded.subject, emails.subject),
  snippet = COALESCE(excluded.snippet, emails.snippet),
  date = COALESCE(excluded.date, emails.date),
  unread = excluded.unread,
  has_attach = excluded.has_attach,
  body_path = COALESCE(excluded.body_path, emails.body_path),
  size_bytes = COALESCE(excluded.size_bytes, emails.size_bytes),
  deleted_at = NULL
)sql";

constexpr std::string_view kEnqueueJob =
    "INSERT INTO embed_jobs (entity_kind, entity_id, model_id, status, queued_at) VALUES ('email', ?1, 0, 'pending', ?2)";

constexpr std::string_view kSetRead = "UPDATE emails SET unread = ?2 WHERE id = ?1";
constexpr std::string_view kSetBodyPath = "UPDATE emails SET body_path = ?2 WHERE id = ?1";
// The second condition keeps the first deletion time: repeating the delete matches no row, which
// is not an SQL error.
constexpr std::string_view kSoftDelete = "UPDATE emails SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL";

const std::string kGetEmail = "SELECT " + email_row_spec().select_list() + " FROM emails WHERE id = ?1 AND deleted_at IS NULL";
const std::string kThread = "SELECT " + email_row_spec().select_list() +
                            " FROM emails WHERE thread_id = ?1 AND deleted_at IS NULL ORDER BY date ASC NULLS LAST";

// The list query is assembled from these constants only; every filter value is bound by name.
const std::string kListHead = "SELECT " + email_row_spec().select_list() + " FROM emails WHERE deleted_at IS NULL";
// Each filter fragment starts with AND because kListHead already carries a WHERE, so they can be
// appended in whatever combination the filter asks for.
constexpr std::string_view kListAccount = " AND account_id = :account";
constexpr std::string_view kListFolder = " AND folder = :folder";
constexpr std::string_view kListUnread = " AND unread = 1";
constexpr std::string_view kListFrom = " AND from_addr = :from_addr";
// Both date bounds are inclusive. A null date satisfies neither comparison, so setting either
// bound drops dateless rows.
constexpr std::string_view kListDateFrom = " AND date >= :date_from";
constexpr std::string_view kListDateTo = " AND date <= :date_to";
constexpr std::string_view kListTail = " ORDER BY date DESC NULLS LAST LIMIT :limit OFFSET :offset";

template <class V>
sql::Result<void> bind_named(sql::Stmt& st, const char* name, const V& v) {
  // The name includes its leading colon. SQLite numbers parameters from 1 and answers 0 for a name
  // the statement lacks, so 0 becomes an error here instead of reaching bind.
  const int idx = sqlite3_bind_parameter_index(st.raw(), name);
  if (idx == 0) return std::unexpected(sql::Error{SQLITE_RANGE, "bind", std::string("no parameter ") + name});
  return st.bind(idx, v);
}

// Expects the caller's open transaction and returns at the first failed step, so that the row, its
// index entry and its job are kept or dropped together.
StorageResult<std::int64_t> add_in_txn(sql::Db& db, const NewEmail& e, std::int64_t now) {
  const std::int64_t unread = e.unread.value_or(false) ? 1 : 0;
  const std::int64_t has_attach = e.has_attach.value_or(false) ? 1 : 0;
  if (auto u = db.execute(kUpsert, e.account_id, e.folder, e.uid, e.thread_id, e.from_addr, e.from_name, e.to_addrs,
                          e.subject, e.snippet, e.date, unread, has_attach, e.body_path, e.size_bytes, now);
      !u)
    return std::unexpected(sqlite_error(u.error()));
  auto id = db.query_i64(kFindId, e.account_id, e.folder, e.uid);
  if (!id) return std::unexpected(sqlite_error(id.error()));
  if (!*id) return std::unexpected(StorageError(sql::Error{SQLITE_ERROR, "", "Query returned no rows"}));
  // A mail added before already has an entry under this rowid, so it must go before the insert.
  // For a new row the delete matches nothing.
  if (auto d = db.execute(kDeleteFts, **id); !d) return std::unexpected(sqlite_error(d.error()));
  const auto text = [](const std::optional<std::string>& v) { return v.value_or(std::string()); };
  if (auto ix = db.execute(kIndexEntry, **id, text(e.subject), text(e.snippet), text(e.from_name), text(e.from_addr));
      !ix)
    return std::unexpected(sqlite_error(ix.error()));
  auto live = search::find_live_email_embed_job(db, **id);
  if (!live) {  // no live job, or the lookup failed: either way, queue one
    if (auto q = db.execute(kEnqueueJob, **id, now); !q) return std::unexpected(sqlite_error(q.error()));
  }
  return **id;
}

}  // namespace

// No value gives 50, 0 or a negative gives 1, and 1000 gives 500.
std::int64_t list_limit(const std::optional<std::int64_t>& limit) {
  if (!limit) return 50;
  return std::clamp<std::int64_t>(*limit, 1, 500);
}

std::int64_t list_offset(const std::optional<std::int64_t>& offset) { return offset && *offset > 0 ? *offset : 0; }

StorageResult<std::int64_t> add_email(storage::StorePool& pool, const NewEmail& e) {
  const std::int64_t now = clock::now_ms();
  return pool.with_conn(Domain::Mail, [&](sql::Db& db) -> StorageResult<std::int64_t> {
    return sql::with_transaction(
        db, [&]() { return add_in_txn(db, e, now); },
        [](std::string_view, const sql::Error& err) { return sqlite_error(err); }, "BEGIN DEFERRED");
  });
}

// The column holds the opposite of the argument: read = true stores unread = 0. An id that matches
// no row still counts as success.
StorageResult<void> set_email_read(storage::StorePool& pool, std::int64_t id, bool read) {
  return pool.with_conn(Domain::Mail, [&](sql::Db& db) -> StorageResult<void> {
    if (auto r = db.execute(kSetRead, id, std::int64_t{read ? 0 : 1}); !r) return std::unexpected(sqlite_error(r.error()));
    return {};
  });
}

StorageResult<void> set_email_body_path(storage::StorePool& pool, std::int64_t id, const std::string& body_path) {
  return pool.with_conn(Domain::Mail, [&](sql::Db& db) -> StorageResult<void> {
    if (auto r = db.execute(kSetBodyPath, id, body_path); !r) return std::unexpected(sqlite_error(r.error()));
    return {};
  });
}

StorageResult<void> soft_delete_email(storage::StorePool& pool, std::int64_t id) {
  const std::int64_t now = clock::now_ms();
  return pool.with_conn(Domain::Mail, [&](sql::Db& db) -> StorageResult<void> {
    if (auto r = db.execute(kSoftDelete, id, now); !r) return std::unexpected(sqlite_error(r.error()));
    return {};
  });
}

StorageResult<std::optional<EmailRow>> get_email(storage::StorePool& pool, std::int64_t id) {
  return pool.with_conn(Domain::Mail, [&](sql::Db& db) -> StorageResult<std::optional<EmailRow>> {
    return sql::query_one(db, kGetEmail, email_row_spec(), id);
  });
}

StorageResult<std::vector<EmailRow>> thread_emails(storage::StorePool& pool, const std::string& thread_id) {
  return pool.with_conn(Domain::Mail, [&](sql::Db& db) -> StorageResult<std::vector<EmailRow>> {
    return sql::query_all(db, kThread, email_row_spec(), thread_id);
  });
}

// The conditions that append a clause must match those that bind its value below. A value bound
// without its clause fails in bind_named, and a clause left unbound would compare with NULL and
// match no row.
StorageResult<std::vector<EmailRow>> list_emails(storage::StorePool& pool, const EmailListFilter& f) {
  std::string query = kListHead;
  if (f.account_id) query += kListAccount;
  if (f.folder) query += kListFolder;
  // False means the same as absent, no filter at all, not a list of read mail only.
  if (f.unread_only.value_or(false)) query += kListUnread;
  if (f.from_addr) query += kListFrom;
  if (f.date_from) query += kListDateFrom;
  if (f.date_to) query += kListDateTo;
  query += kListTail;
  return pool.with_conn(Domain::Mail, [&](sql::Db& db) -> StorageResult<std::vector<EmailRow>> {
    auto st = db.prepare(query);
    if (!st) return std::unexpected(sqlite_error(st.error()));
    auto bind = [&]() -> sql::Result<void> {
      HALM_TRY_VOID(bind_named(*st, ":limit", list_limit(f.limit)));
      HALM_TRY_VOID(bind_named(*st, ":offset", list_offset(f.offset)));
      if (f.account_id) HALM_TRY_VOID(bind_named(*st, ":account", *f.account_id));
      if (f.folder) HALM_TRY_VOID(bind_named(*st, ":folder", *f.folder));
      if (f.from_addr) HALM_TRY_VOID(bind_named(*st, ":from_addr", *f.from_addr));
      if (f.date_from) HALM_TRY_VOID(bind_named(*st, ":date_from", *f.date_from));
      if (f.date_to) HALM_TRY_VOID(bind_named(*st, ":date_to", *f.date_to));
      return {};
    };
    if (auto b = bind(); !b) return std::unexpected(sqlite_error(b.error()));
    return sql::collect(*st, email_row_spec());
  });
}

}  // namespace halm::email
