/*
 * Keeps journal entries and their numbered events in two SQL tables that share the key (ns, id),
 * and turns the rows into JSON. An entry is opened by an upsert, collects events, and is ended by
 * a close; a refinish rewrites an entry that has already ended. Each of these status changes names
 * the statuses it may start from in its WHERE clause, so a call that finds another status changes
 * no row and still answers success. The two event writers number, insert and touch the entry
 * inside one transaction. The readers run a fixed column list through a row mapper, so the column
 * order in the SQL and in the mapper must change together.
 */
#include "journal/database/entries.h"

#include <algorithm>

#include "common/json_writer.h"
#include "common/try.h"
#include "common/wire.h"
#include "journal/database/connection.h"

namespace halm::journal::database {

namespace {

// The SQL below gets both live statuses as bound parameters, so its WHERE clauses follow these two
// constants.
constexpr std::string_view kOpen = "open";
constexpr std::string_view kSuspended = "suspended";

// Unreadable rows are skipped, but a failing step is a failed read: answering
// the rows gathered so far would pass a cut list off as the whole one.
template <class T, class Map>
JournalResult<std::vector<T>> collect(sql::Stmt& st, Map&& map, std::string_view step_prefix) {
  std::vector<T> out;
  for (;;) {
    // A step has three outcomes: an error ends the read with the prefix put before its text, false
    // means that no row is left, and true leaves a row for map to read.
    auto row = st.step();
    if (!row) return std::unexpected(std::string(step_prefix) + row.error().message);
    if (!*row) return out;
    auto v = map(st);
    if (v) out.push_back(std::move(*v));
  }
}

// Column positions follow the select list in get_journal_entry: seq, kind, payload, ts_ms. A
// column that cannot be read ends the mapping with an error, and collect then drops the row.
sql::Result<JournalEvent> read_journal_event_row(const sql::Stmt& st) {
  JournalEvent ev;
  auto seq = HALM_TRY(st.col_i64(0));
  auto kind = HALM_TRY(st.col_text(1));
  auto payload = HALM_TRY(st.col_opt_text(2));
  auto ts = HALM_TRY(st.col_i64(3));
  return JournalEvent{seq, std::move(kind), payload.value_or(""), ts};
}

// Numbers start at 0 for each (ns, id): with no events MAX is NULL, COALESCE turns it into -1 and
// adding 1 gives 0; with 0, 1 and 2 stored the answer is 3. Call it in the same transaction as the
// insert that uses the number, or another writer could take that number in between.
JournalResult<std::int64_t> next_seq(sql::Db& db, std::string_view ns, std::string_view id) {
  auto seq = db.query_i64("SELECT COALESCE(MAX(seq), -1) + 1 FROM journal_events WHERE ns = ?1 AND id = ?2", ns, id);
  if (!seq) return std::unexpected(seq.error().message);
  return seq->value_or(0);
}

void touch_entry(sql::Db& db, std::string_view ns, std::string_view id, std::int64_t now) {
  // Moves updated_ms of a live entry only; a failure here never undoes the event.
  (void)db.execute("UPDATE journal_entries SET updated_ms = ?3 WHERE ns = ?1 AND id = ?2 AND status IN (?4, ?5)", ns,
                   id, now, kOpen, kSuspended);
}


}  // namespace

sql::Result<JournalEntry> map_journal_entry_row(const sql::Stmt& st) {
  JournalEntry e;
  // HALM_TRY in here returns from the lambda only, which is why each call below is wrapped once
  // more to leave the function at the first column that fails.
  auto text = [&](int i, std::string& out) -> sql::Result<void> {
    auto v = HALM_TRY(st.col_text(i));
    out = std::move(v);
    return {};
  };
  // For the columns that may be NULL: tag, meta, result and session_id stay empty optionals then,
  // which keeps NULL apart from an empty text.
  auto opt = [&](int i, std::optional<std::string>& out) -> sql::Result<void> {
    auto v = HALM_TRY(st.col_opt_text(i));
    out = std::move(v);
    return {};
  };
  HALM_TRY_VOID(text(0, e.ns));
  HALM_TRY_VOID(text(1, e.id));
  HALM_TRY_VOID(text(2, e.status));
  HALM_TRY_VOID(opt(3, e.tag));
  HALM_TRY_VOID(opt(4, e.meta));
  HALM_TRY_VOID(opt(5, e.result));
  HALM_TRY_VOID(opt(6, e.session_id));
  e.created_ms = HALM_TRY(st.col_i64(7));
  e.updated_ms = HALM_TRY(st.col_i64(8));
  return e;
}

// Inserts a new entry, or sets an open or suspended one back to open with the new tag, meta and
// session and no result. An entry that has ended is left as it is. Events already stored under the
// key are not touched, so the numbering goes on after a reopen.
JournalResult<void> open_journal_entry(sql::Db& db, std::string_view ns, std::string_view id,
                                 const std::optional<std::string>& tag, std::string_view meta,
                                 const std::optional<std::string>& session_id) {
  // ?7 fills both times of a new row. The update branch leaves created_ms out, so a reopened entry
  // keeps its place in the lists sorted by creation.
  auto r = db.execute(
      "INSERT INTO journal_entries (ns, id, status, tag, meta, result, session_id, created_ms, updated_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?7) "
      "ON CONFLICT(ns, id) DO UPDATE SET status = ?3, tag = ?4, meta = ?5, session_id = ?6, result = NULL, "
      "updated_ms = ?7 WHERE journal_entries.status IN (?8, ?9)",
      ns, id, kOpen, tag, meta, session_id, journal_now_ms(), kOpen, kSuspended);
  if (!r) return std::unexpected("journal_open: " + r.error().message);
  return {};
}

// Answers the number given to the event. Neither the existence nor the status of the entry is
// checked here; the status only decides whether touch_entry moves updated_ms.
JournalResult<std::int64_t> append_journal_event(sql::Db& db, std::string_view ns, std::string_view id, std::string_view kind,
                                           std::string_view payload) {
  const std::int64_t now = journal_now_ms();
  // Reading the highest number and inserting the next one must be one unit, because the insert
  // relies on the number still being free.
  return sql::with_transaction(db, [&]() -> JournalResult<std::int64_t> {
    auto seq = next_seq(db, ns, id);
    if (!seq) return std::unexpected("journal_append seq: " + seq.error().message());
    auto ins = db.execute("INSERT INTO journal_events (ns, id, seq, kind, payload, ts_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          ns, id, *seq, kind, payload, now);
    if (!ins) return std::unexpected("journal_append insert: " + ins.error().message);
    // Reuses the event's time, so a live entry's updated_ms equals the ts_ms of the event just
    // added.
    touch_entry(db, ns, id, now);
    return *seq;
  }, txn_error("journal_append"));
}

// Stores content as a blob and adds an event whose payload is extra plus a "ref" member describing
// that blob. For example, extra {"a":1} gives a payload with "a" and with "ref" holding hash,
// bytes and schemaVersion. Blob and event are written in the same transaction, since the event is
// of use only with the blob it names.
JournalResult<JournalRefEventResult> put_journal_ref_event(sql::Db& db, std::string_view ns, std::string_view id,
                                                     std::string_view kind, std::string_view content,
                                                     std::int64_t schema_version, std::string_view extra) {
  // Checked before the transaction starts, so an extra that is not an object stores neither blob
  // nor event.
  auto parsed = wire::parse(extra);
  if (!parsed || !parsed->is_object())
    return std::unexpected(std::string("journal_put_ref_event: extra must be a JSON object"));
  wire::Object members = std::move(parsed->obj());
  return sql::with_transaction(db, [&]() -> JournalResult<JournalRefEventResult> {
    auto ref = HALM_TRY(put_journal_blob(db, ns, content, schema_version));
    // The member list can hold a name twice, so a "ref" sent by the caller is dropped first; the
    // payload then has exactly one, for the blob just stored.
    std::erase_if(members, [](const wire::Member& m) { return m.first == "ref"; });
    members.emplace_back("ref", wire::Value(wire::Object{{"hash", wire::Value(ref.hash)},
                                                        {"bytes", wire::Value(ref.bytes)},
                                                        {"schemaVersion", wire::Value(ref.schema_version)}}));
    const std::int64_t now = journal_now_ms();
    auto seq = next_seq(db, ns, id);
    if (!seq) return std::unexpected("journal_put_ref_event seq: " + seq.error().message());
    const std::string payload = wire::write_compact_sorted(wire::Value(std::move(members)));
    auto ins = db.execute("INSERT INTO journal_events (ns, id, seq, kind, payload, ts_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          ns, id, *seq, kind, payload, now);
    if (!ins) return std::unexpected("journal_put_ref_event insert: " + ins.error().message);
    touch_entry(db, ns, id, now);
    // ref may be moved only here, after its fields went into the payload above.
    return JournalRefEventResult{*seq, std::move(ref)};
  }, txn_error("journal_put_ref_event"));
}

// Ends an open or suspended entry and stores its result. The first close to a terminal status
// wins: closing a "done" entry again as "failed" matches no row. A call with "suspended" leaves
// the entry live, so it can still be reopened or closed.
JournalResult<void> close_journal_entry(sql::Db& db, std::string_view ns, std::string_view id, std::string_view status,
                                  const std::optional<std::string>& result) {
  if (status == kOpen) return std::unexpected(std::string("journal_close: 'open' is not a terminal status"));
  auto r = db.execute(
      "UPDATE journal_entries SET status = ?3, result = ?4, updated_ms = ?5 "
      "WHERE ns = ?1 AND id = ?2 AND status IN (?6, ?7)",
      ns, id, status, result, journal_now_ms(), kOpen, kSuspended);
  if (!r) return std::unexpected("journal_close: " + r.error().message);
  return {};
}

// The counterpart of close: it matches only entries that have already ended and replaces their
// status and result. Refusing both live statuses keeps an ended entry from becoming live again
// this way.
JournalResult<void> refinish_journal_entry(sql::Db& db, std::string_view ns, std::string_view id, std::string_view status,
                                     const std::optional<std::string>& result) {
  if (status == kOpen || status == kSuspended)
    return std::unexpected(std::string("journal_refinish: target must be a terminal status (never 'open'/'suspended')"));
  auto r = db.execute(
      "UPDATE journal_entries SET status = ?3, result = ?4, updated_ms = ?5 "
      "WHERE ns = ?1 AND id = ?2 AND status NOT IN (?6, ?7)",
      ns, id, status, result, journal_now_ms(), kOpen, kSuspended);
  if (!r) return std::unexpected("journal_refinish: " + r.error().message);
  return {};
}

JournalResult<std::optional<JournalEntryWithEvents>> get_journal_entry(sql::Db& db, std::string_view ns, std::string_view id) {
  auto entry = HALM_TRY(query_one<JournalEntry>(db,
                                                "SELECT ns, id, status, tag, meta, result, session_id, created_ms, "
                                                "updated_ms FROM journal_entries WHERE ns = ?1 AND id = ?2",
                                                "journal_get entry: ", map_journal_entry_row, ns, id));
  // A missing entry is an empty optional and not an error; its JSON form is null.
  if (!entry) return std::optional<JournalEntryWithEvents>{};
  JournalEntryWithEvents out;
  out.entry = std::move(*entry);
  // Sorting by seq gives the events in the order they were added, even where their timestamps are
  // equal or run backwards.
  auto st = db.prepare("SELECT seq, kind, payload, ts_ms FROM journal_events WHERE ns = ?1 AND id = ?2 ORDER BY seq ASC");
  if (!st) return std::unexpected("journal_get events prepare: " + st.error().message);
  if (auto b = st->bind_all(ns, id); !b) return std::unexpected("journal_get events query: " + b.error().message);
  out.events = HALM_TRY(collect<JournalEvent>(*st, read_journal_event_row, "journal_get events query: "));
  return std::optional<JournalEntryWithEvents>(std::move(out));
}

// Newest first, whatever the status. The id settles the order of entries created in the same
// millisecond, so repeated calls agree. SQLite takes a negative limit as no limit, and 0 gives an
// empty list.
JournalResult<std::vector<JournalEntry>> recent_journal_entries(sql::Db& db, std::string_view ns, std::int64_t limit) {
  auto st = db.prepare(
      "SELECT ns, id, status, tag, meta, result, session_id, created_ms, updated_ms "
      "FROM journal_entries WHERE ns = ?1 ORDER BY created_ms DESC, id DESC LIMIT ?2");
  if (!st) return std::unexpected("journal_recent prepare: " + st.error().message);
  if (auto b = st->bind_all(ns, limit); !b) return std::unexpected("journal_recent query: " + b.error().message);
  return collect<JournalEntry>(*st, map_journal_entry_row, "journal_recent query: ");
}

// Lists entries that are "open", not the suspended ones, oldest first. Without exclude_session, ?3
// is NULL and the session test lets every row through. With "s1", entries of s1 are left out while
// those without a session stay; they need their own IS NULL test, because comparing NULL with <>
// gives NULL and would drop the row.
JournalResult<std::vector<JournalEntry>> list_open_journal_entries(sql::Db& db, std::string_view ns,
                                                             const std::optional<std::string>& exclude_session) {
  auto st = db.prepare(
      "SELECT ns, id, status, tag, meta, result, session_id, created_ms, updated_ms "
      "FROM journal_entries "
      "WHERE ns = ?1 AND status = ?2 "
      "AND (?3 IS NULL OR session_id IS NULL OR session_id <> ?3) "
      "ORDER BY created_ms ASC, id ASC");
  if (!st) return std::unexpected("journal_list_open prepare: " + st.error().message);
  if (auto b = st->bind_all(ns, kOpen, exclude_session); !b)
    return std::unexpected("journal_list_open query: " + b.error().message);
  return collect<JournalEntry>(*st, map_journal_entry_row, "journal_list_open query: ");
}

// ---- JSON forms

std::string to_json(const JournalEntry& e) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("ns", e.ns)
        .field("id", e.id)
        .field("status", e.status)
        .field("tag", e.tag)
        .field("meta", e.meta)
        .field("result", e.result)
        .field("sessionId", e.session_id)
        .field("createdMs", e.created_ms)
        .field("updatedMs", e.updated_ms);
  });
}

std::string to_json(const JournalEvent& e) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    // payload goes out as a string and not as raw JSON, so an object stored in it reaches the
    // reader as text to be parsed again.
    w.field("seq", e.seq).field("kind", e.kind).field("payload", e.payload).field("tsMs", e.ts_ms);
  });
}

std::string to_json(const JournalEntryWithEvents& e) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    // The entry is already JSON text; field would quote it as a string, so it is put in raw, as
    // are the events below.
    w.field_raw("entry", to_json(e.entry));
    {
      // The block ends the array writer's life before the object writer goes on.
      auto a = w.array("events");
      for (const auto& ev : e.events) a.item_raw(to_json(ev));
    }
  });
}

std::string to_json(const std::optional<JournalEntryWithEvents>& e) { return e ? to_json(*e) : std::string("null"); }

std::string to_json(const std::vector<JournalEntry>& list) {
  return wire::json_array_of(list, [](const JournalEntry& e) { return to_json(e); });
}

std::string to_json(const JournalRefEventResult& r) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("seq", r.seq).field_raw("ref", to_json(r.ref));
  });
}

}  // namespace halm::journal::database
