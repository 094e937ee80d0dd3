// The journal database: opening and migration, entries and events, blobs,
// reference events and the lock.
#include <thread>
#include <vector>

#include "journal/database/entries.h"
#include "journal/database/journal_fixture.h"
#include "journal/run/run_journal.h"
#include "storage/effect_id.h"

namespace halm::journal::database {
namespace {

using testing::JournalFixture;
using testing::TempDir;

// The rows ab|c and a|bc join to the same text, yet their ids differ because each part is preceded
// by its length. The empty row and the one with a two-byte UTF-8 letter fix the edge cases of that
// layout.
TEST(EffectId, KnownAnswersComputedWithHashlib) {
  // Computed once with python3 hashlib over the length-prefixed message.
  struct Case {
    const char* owner;
    const char* op;
    const char* version;
    const char* id;
  } cases[] = {
      {"r1", "w1", "v2", "d19927d2355d23661c40dc640292faee25a109be7fb1cd1a1e9c7221ea2c7b99"},
      {"", "", "", "736d624d75067468cc054cc1a41e33ecbb3c445fd98d9439a0ccf9a0b27133a8"},
      {"ab", "c", "v1", "96fcf7d2e1059cdb75a0c65885e84a9df49dc5be07797c5956baff5090fa8dc7"},
      {"a", "bc", "v1", "6f6069275a87f4b64af05cd553e371f72442391fb4f3ba6cfd71a565a59aeb37"},
      {"run-\xc3\xa4", "doc/w3", "v0", "04626b716da223043e85fe995d95a64d1dd909f1d5d0ff682119a53a3d852d24"},
      {"owner", "op", "v12", "09ae2803c6c531416860add28ff106cad59f004aa45287fcc246da4d9621d55e"},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::effect_id(c.owner, c.op, c.version), c.id) << c.owner << "|" << c.op;
}

TEST(JournalOpen, FreshFileHasEveryTableIndexAndDeclarationColumn) {
  TempDir dir;
  const auto file = dir.path() / "journal.sqlite3";
  ASSERT_TRUE(open_journal_db_at(file).has_value());
  // The names are sorted in the inner query before they are joined, so the expected string does
  // not depend on the order in which the tables were created.
  EXPECT_EQ(testing::sqlite_cli(file, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                                      "WHERE type = 'table' ORDER BY name)"),
            "journal_asks,journal_attempts,journal_blobs,journal_constraints,journal_entries,journal_events,"
            "journal_nodes,journal_outputs,journal_pack_schema,journal_runs,journal_verdicts");
  EXPECT_EQ(testing::sqlite_cli(file, "SELECT COUNT(*) FROM pragma_table_info('journal_runs')"), "42");
  // cid counts from 0, so 41 is the last of the 42 columns. In a fresh file expected_revision
  // stands there, but in the migrated file of the next test it stands at 32. Rows of journal_runs
  // must therefore be read by column name, not by position.
  EXPECT_EQ(testing::sqlite_cli(file, "SELECT name FROM pragma_table_info('journal_runs') WHERE cid IN (30, 31, 41) "
                                      "ORDER BY cid"),
            "updated_ms\ntarget_snapshot_hash\nexpected_revision");
  // WAL mode is recorded in the database file itself, which is why a separate sqlite connection
  // can see it.
  EXPECT_EQ(testing::sqlite_cli(file, "PRAGMA journal_mode"), "wal");
  // Opening again changes nothing.
  ASSERT_TRUE(open_journal_db_at(file).has_value());
  EXPECT_EQ(testing::sqlite_cli(file, "SELECT COUNT(*) FROM pragma_table_info('journal_runs')"), "42");
}

TEST(JournalOpen, MigratesTheOldLayout) {
  TempDir dir;
  const auto file = dir.path() / "journal.sqlite3";
  // An earlier version: no session_id, the old status index, and journal_runs
  // with only some of the declaration columns.
  testing::sqlite_cli(file,
                      "CREATE TABLE journal_entries (ns TEXT NOT NULL, id TEXT NOT NULL, status TEXT NOT NULL, tag TEXT, "
                      "meta TEXT, result TEXT, created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL, "
                      "PRIMARY KEY (ns, id));"
                      "CREATE INDEX idx_journal_entries_status ON journal_entries(ns, status);"
                      "INSERT INTO journal_entries VALUES ('n', 'old', 'open', NULL, 'm', NULL, 5, 6);"
                      "CREATE TABLE journal_runs (run_id TEXT PRIMARY KEY, pack_id TEXT, owner_run_id TEXT NOT NULL, "
                      "relation_kind TEXT NOT NULL, relation_run_id TEXT, relation_node_id TEXT, relation_ask_id TEXT, "
                      "door TEXT NOT NULL, trigger TEXT NOT NULL, surface TEXT NOT NULL, agent_id TEXT, schedule_id TEXT, "
                      "parent_run_id TEXT, parent_node_id TEXT, plan_version TEXT NOT NULL, op_path_prefix TEXT NOT NULL "
                      "DEFAULT '', manifest_hash TEXT, manifest_schema_version INTEGER, status TEXT NOT NULL, "
                      "error_class TEXT, started_ms INTEGER NOT NULL, terminal_ms INTEGER, tokens_in INTEGER, "
                      "tokens_out INTEGER, cache_read INTEGER, cache_write INTEGER, rounds INTEGER, attempts INTEGER, "
                      "elapsed_ms INTEGER, created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL, "
                      "target_snapshot_hash TEXT, expected_revision INTEGER);"
                      "INSERT INTO journal_runs (run_id, owner_run_id, relation_kind, door, trigger, surface, "
                      "plan_version, status, started_ms, created_ms, updated_ms) "
                      "VALUES ('r', 'r', 'k', 'd', 't', 's', 'v1', 'open', 1, 1, 1);");
  // Opening runs the migration on the file prepared above; there is no separate call for it.
  auto db = open_journal_db_at(file);
  ASSERT_TRUE(db.has_value()) << db.error();
  auto got = get_journal_entry(*db, "n", "old");
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The old row must survive the added column, which reads as absent for it.
  EXPECT_FALSE((*got)->entry.session_id.has_value());
  // The idx% pattern leaves out the automatic index SQLite makes for the primary key. The old
  // status index must be gone, and the session and tag indexes must have taken its place.
  EXPECT_EQ(testing::sqlite_cli(file, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                                      "WHERE type = 'index' AND tbl_name = 'journal_entries' AND name LIKE 'idx%' "
                                      "ORDER BY name)"),
            "idx_journal_entries_session,idx_journal_entries_tag");
  // The missing declaration columns are appended after the existing ones, in order.
  EXPECT_EQ(testing::sqlite_cli(file, "SELECT group_concat(name, ',') FROM (SELECT name FROM "
                                      "pragma_table_info('journal_runs') WHERE cid >= 31 ORDER BY cid)"),
            "target_snapshot_hash,expected_revision,target_snapshot_schema_version,base_revision,snapshot_complete,"
            "acceptance_spec_hash,acceptance_spec_schema_version,evaluator_version,proposal_run_id,proposal_verdict,"
            "proposal_reason");
  // Reading the old run through the normal function shows that the added columns can be used, not
  // merely that they exist. The row was written before base_revision existed, so that field is
  // empty.
  auto decl = run::run_declaration_get(*db, "r");
  ASSERT_TRUE(decl.has_value() && decl->has_value()) << (decl ? "" : decl.error());
  EXPECT_FALSE((*decl)->base_revision.has_value());
}

TEST(JournalOpen, AFileThatCannotBeOpenedIsNamedByItsWholePath) {
  TempDir dir;
  // The parent folder is missing, and opening must not create it.
  const auto file = dir.path() / "no such folder" / "journal.sqlite3";
  auto db = open_journal_db_at(file);
  ASSERT_FALSE(db.has_value());
  // Only the start is compared, because the reason after the path is not fixed by this test.
  EXPECT_TRUE(db.error().starts_with("open " + file.string() + ": ")) << db.error();
}

TEST(JournalOpen, RefusesAttach) {
  TempDir dir;
  auto db = open_journal_db_at(dir.path() / "journal.sqlite3");
  ASSERT_TRUE(db.has_value());
  // An in-memory database needs no file, so the failure cannot come from a bad path: the
  // connection itself must refuse ATTACH.
  auto r = db->exec("ATTACH DATABASE ':memory:' AS other");
  EXPECT_FALSE(r.has_value());
}

TEST(JournalOpen, MissingDataDirectoryFailsAndRetries) {
  TempDir dir;
  bool available = false;
  // The opener reads the flag by reference, so the same JournalDb sees the folder become available
  // between its two calls.
  JournalDb jdb([&]() -> std::expected<sql::Db, std::string> {
    if (!available) return std::unexpected(std::string(kNoAppData));
    return open_journal_db_at(dir.path() / "journal.sqlite3");
  });
  auto op = [](sql::Db& db) { return recent_journal_entries(db, "n", 10); };
  auto first = jdb.with(op);
  ASSERT_FALSE(first.has_value());
  // The message is spelled out here instead of compared with kNoAppData, so a change to the
  // constant's text is noticed.
  EXPECT_EQ(first.error(), "app-data root unavailable (HOME unset; on Windows APPDATA/USERPROFILE)");
  available = true;
  // A failed open must not be remembered: the next call runs the opener again and succeeds without
  // a new JournalDb.
  EXPECT_TRUE(jdb.with(op).has_value());
}

TEST(JournalLock, ThrowingWorkPoisonsEveryLaterCall) {
  TempDir dir;
  JournalDb jdb([&] { return open_journal_db_at(dir.path() / "journal.sqlite3"); });
  // The exception must reach the caller unchanged, and it also marks the lock, because work that
  // stopped half-way may have left the shared connection in an unknown state.
  EXPECT_THROW(jdb.with([](sql::Db&) -> std::expected<int, std::string> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto later = jdb.with([](sql::Db& db) { return append_journal_event(db, "n", "i", "k", "p"); });
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), "lock: poisoned lock: another task failed inside");
  // The refusal covers reads as well as writes, and run functions as well as entry functions,
  // since all of them go through the same JournalDb.
  auto run_call = jdb.with([](sql::Db& db) { return run::run_get(db, "r"); });
  ASSERT_FALSE(run_call.has_value());
  EXPECT_EQ(run_call.error(), "lock: poisoned lock: another task failed inside");
  // Nothing was written after the poisoning.
  EXPECT_EQ(testing::sqlite_cli(dir.path() / "journal.sqlite3", "SELECT COUNT(*) FROM journal_events"), "0");
}

TEST(JournalLock, ThrowInsideATransactionRollsBack) {
  TempDir dir;
  JournalDb jdb([&] { return open_journal_db_at(dir.path() / "journal.sqlite3"); });
  // The inner lambda inserts a row and then throws. with_transaction must undo the insert and let
  // the exception pass on through the lock to this check. The lambda names its return type because
  // its body has no return statement to deduce it from.
  EXPECT_THROW(jdb.with([](sql::Db& db) {
    return sql::with_transaction(
        db,
        [&]() -> JournalResult<int> {
          (void)db.exec("INSERT INTO journal_events VALUES ('n', 'i', 0, 'k', 'p', 1)");
          throw std::runtime_error("mid-way");
        },
        txn_error("t"));
  }),
               std::runtime_error);
  // The count is taken through a separate connection, so it shows what was really committed: the
  // row would give 1 had it been kept.
  EXPECT_EQ(testing::sqlite_cli(dir.path() / "journal.sqlite3", "SELECT COUNT(*) FROM journal_events"), "0");
}

TEST(JournalEvents, ThreadsOnOneKeyGetGaplessSequence) {
  TempDir dir;
  JournalDb jdb([&] { return open_journal_db_at(dir.path() / "journal.sqlite3"); });
  constexpr int kThreads = 16;
  // A slot keeps -1 if its call fails. After sorting, such a slot comes first and breaks the
  // comparison with 0, so failures need no check inside the threads.
  std::vector<std::int64_t> seqs(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread takes its own copy of t and writes only its own slot, so the vector needs no
    // lock. The database is first opened by whichever thread gets in first.
    threads.emplace_back([&, t] {
      auto r = jdb.with([&](sql::Db& db) { return append_journal_event(db, "ns", "key", "k", "{}"); });
      if (r) seqs[t] = *r;
    });
  }
  for (auto& t : threads) t.join();
  // The threads finish in no fixed order, so only the set of numbers matters: sorted, it must be
  // exactly 0 to 15, with no gap and no duplicate.
  std::sort(seqs.begin(), seqs.end());
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seqs[i], i);
  // The table is checked as well as the returned numbers: 16 rows from 0 to 15.
  EXPECT_EQ(testing::sqlite_cli(dir.path() / "journal.sqlite3",
                                "SELECT COUNT(*), MIN(seq), MAX(seq) FROM journal_events WHERE ns = 'ns' AND id = 'key'"),
            "16|0|15");
}

class JournalOps : public JournalFixture {};

TEST_F(JournalOps, EntryStateTable) {
  // status before (empty: no entry), operation, argument, expected status after (empty: refused or still none)
  struct Case {
    const char* before;
    const char* op;
    const char* arg;
    const char* after;
    // Null means the call must succeed, even where it changes nothing. Closing a done entry or a
    // missing one is such a silent no-op, while an illegal target status is an error. The status
    // is compared exactly, so "Open" passes as a terminal status and "open" does not.
    const char* error;
  } cases[] = {
      {"", "open", "", "open", nullptr},
      {"open", "open", "", "open", nullptr},
      {"suspended", "open", "", "open", nullptr},
      {"done", "open", "", "done", nullptr},
      {"open", "close", "suspended", "suspended", nullptr},
      {"suspended", "close", "done", "done", nullptr},
      {"open", "close", "Open", "Open", nullptr},
      {"done", "close", "failed", "done", nullptr},
      {"", "close", "done", "", nullptr},
      {"open", "close", "open", "open", "journal_close: 'open' is not a terminal status"},
      {"done", "refinish", "failed", "failed", nullptr},
      {"open", "refinish", "failed", "open", nullptr},
      {"suspended", "refinish", "failed", "suspended", nullptr},
      {"", "refinish", "failed", "", nullptr},
      {"done", "refinish", "suspended", "done",
       "journal_refinish: target must be a terminal status (never 'open'/'suspended')"},
      {"done", "refinish", "open", "done",
       "journal_refinish: target must be a terminal status (never 'open'/'suspended')"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every row gets its own id, so no case sees what an earlier one left behind.
    const std::string id = "e" + std::to_string(n++);
    if (*c.before) {
      ASSERT_TRUE(open_journal_entry(db_, "ns", id, std::nullopt, "m", std::nullopt).has_value());
      // The entry is closed first so that it carries an old result, and its status is then
      // overwritten by SQL, which can set any starting state without going through the rules under
      // test.
      ASSERT_TRUE(close_journal_entry(db_, "ns", id, "x", std::string("old")).has_value());
      // Put the entry into the wanted state directly.
      cli("UPDATE journal_entries SET status = '" + std::string(c.before) + "' WHERE id = '" + id + "'");
    }
    JournalResult<void> r;
    // The operation is a C string, so it is wrapped in a string_view to compare its text and not
    // its address.
    if (std::string_view(c.op) == "open") r = open_journal_entry(db_, "ns", id, std::string("t"), "meta2", std::nullopt);
    else if (std::string_view(c.op) == "close") r = close_journal_entry(db_, "ns", id, c.arg, std::string("res"));
    else r = refinish_journal_entry(db_, "ns", id, c.arg, std::string("res"));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << id;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error());
    }
    // A query without a row prints nothing, which equals the empty "after" value. This also shows
    // that close and refinish do not create a missing entry.
    EXPECT_EQ(cli("SELECT status FROM journal_entries WHERE ns = 'ns' AND id = '" + id + "'"), c.after)
        << c.before << " " << c.op << " " << c.arg;
  }
  // Re-opening a suspended entry clears its result and keeps created_ms.
  ASSERT_TRUE(open_journal_entry(db_, "ns", "s", std::nullopt, "m", std::string("sess")).has_value());
  // A fixed creation time of 7 cannot be mistaken for the current time, so the last query can tell
  // a kept value from a rewritten one.
  cli("UPDATE journal_entries SET created_ms = 7 WHERE id = 's'");
  ASSERT_TRUE(close_journal_entry(db_, "ns", "s", "suspended", std::string("half")).has_value());
  // Re-opening takes tag, meta and session from the new call, so the earlier session "sess" is
  // replaced by none instead of being kept.
  ASSERT_TRUE(open_journal_entry(db_, "ns", "s", std::string("tag"), "m2", std::nullopt).has_value());
  EXPECT_EQ(cli("SELECT status, result IS NULL, tag, meta, session_id IS NULL, created_ms FROM journal_entries "
                "WHERE id = 's'"),
            "open|1|tag|m2|1|7");
}

TEST_F(JournalOps, EventsListsAndSessions) {
  EXPECT_EQ(*append_journal_event(db_, "ns", "a", "k", "p0"), 0);
  EXPECT_EQ(*append_journal_event(db_, "ns", "a", "k", "p1"), 1);
  EXPECT_EQ(*append_journal_event(db_, "ns", "a", "k", "p2"), 2);
  EXPECT_FALSE(get_journal_entry(db_, "ns", "a")->has_value());  // events without an entry
  ASSERT_TRUE(open_journal_entry(db_, "ns", "a", std::nullopt, "m", std::string("s1")).has_value());
  ASSERT_TRUE(open_journal_entry(db_, "ns", "b", std::nullopt, "m", std::nullopt).has_value());
  ASSERT_TRUE(open_journal_entry(db_, "ns", "c", std::nullopt, "m", std::string("s2")).has_value());
  // Equal creation times leave the id as the deciding key, which makes the order in the lists
  // below predictable.
  cli("UPDATE journal_entries SET created_ms = 100 WHERE ns = 'ns'");
  // Two odd rows are added from outside: one with a NULL payload, which must read as an empty
  // string, and one whose seq is the text 'x', which SQLite stores as it is because it cannot be
  // turned into an integer.
  cli("INSERT INTO journal_events VALUES ('ns', 'a', 3, 'k', NULL, 1), ('ns', 'a', 'x', 'k', 'bad', 1)");
  auto got = get_journal_entry(db_, "ns", "a");
  ASSERT_TRUE(got.has_value() && got->has_value());
  const auto& events = (*got)->events;
  ASSERT_EQ(events.size(), 4u);  // the row whose seq is text is left out
  EXPECT_EQ(events[3].payload, "");
  // The first 34 characters end just after the payload value, so the comparison stays clear of the
  // fields that follow.
  EXPECT_EQ(to_json(events[0]).substr(0, 34), R"({"seq":0,"kind":"k","payload":"p0")");

  auto open_ids = [&](std::optional<std::string> excl) {
    std::string ids;
    // The result is kept in a variable because looping directly over the dereferenced temporary
    // could leave the loop reading a destroyed list.
    auto list = list_open_journal_entries(db_, "ns", excl);
    for (const auto& e : *list) ids += e.id;
    return ids;
  };
  EXPECT_EQ(open_ids(std::nullopt), "abc");
  // Entry b has no session and must stay in the list. A plain SQL inequality with 's1' would drop
  // it, since comparing NULL gives neither true nor false.
  EXPECT_EQ(open_ids(std::string("s1")), "bc");
  ASSERT_TRUE(close_journal_entry(db_, "ns", "b", "suspended", std::nullopt).has_value());
  EXPECT_EQ(open_ids(std::nullopt), "ac");
  std::string recent;
  auto recent_list = recent_journal_entries(db_, "ns", 10);
  for (const auto& e : *recent_list) recent += e.id;
  // The suspended entry b still appears here: the recent list is not limited to open entries.
  EXPECT_EQ(recent, "cba");  // equal created_ms: descending id
  EXPECT_TRUE(recent_journal_entries(db_, "ns", 0)->empty());
}

TEST_F(JournalOps, CollectorsAnswerAFailedStepInsteadOfACutList) {
  // The rows must exist before the handler is set, because from then on every statement on this
  // connection is interrupted.
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(open_journal_entry(db_, "ns", id, std::nullopt, "m", std::nullopt).has_value());
  ASSERT_TRUE(append_journal_event(db_, "ns", "a", "k", "p").has_value());
  // Interrupt every statement once it runs: the step fails after preparing and binding.
  sqlite3_progress_handler(db_.raw(), 1, [](void*) { return 1; }, nullptr);
  // A reading loop that stops at anything but a row would take the interrupt for the end and
  // return a short list as a success. Each collector must return the error instead.
  auto recent = recent_journal_entries(db_, "ns", 10);
  ASSERT_FALSE(recent.has_value());
  EXPECT_TRUE(recent.error().message().starts_with("journal_recent query: ")) << recent.error();
  auto open = list_open_journal_entries(db_, "ns", std::nullopt);
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(open.error().message().starts_with("journal_list_open query: ")) << open.error();
  // This call fails at the entry lookup, before the events are read, and its error prefix says so.
  auto got = get_journal_entry(db_, "ns", "a");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("journal_get entry: ")) << got.error();
  // Removing the handler makes the same connection usable again, and the full list of three shows
  // that the earlier failures did no lasting harm.
  sqlite3_progress_handler(db_.raw(), 0, nullptr, nullptr);
  EXPECT_EQ(recent_journal_entries(db_, "ns", 10)->size(), 3u);
}

TEST_F(JournalOps, BlobsStoreOnceAndRefuseDamage) {
  // Empty content is a valid blob with 0 bytes and the hash of the empty string.
  auto empty = put_journal_blob(db_, "ns", "", 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->hash, testing::sha256sum_of(""));
  EXPECT_EQ(empty->bytes, 0);
  const std::string text = "héllo";
  auto a = put_journal_blob(db_, "ns", text, 2);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->hash, testing::sha256sum_of(text));
  // Bytes are counted, not characters: the five letters take 6 bytes because é needs two in UTF-8.
  EXPECT_EQ(a->bytes, 6);
  // The fixed time shows whether a second put rewrites the row. It must not: the count of 2 comes
  // from one row for each namespace, and the smallest time stays 11.
  cli("UPDATE journal_blobs SET created_ms = 11 WHERE hash = '" + a->hash + "'");
  ASSERT_TRUE(put_journal_blob(db_, "ns", text, 2).has_value());
  ASSERT_TRUE(put_journal_blob(db_, "other", text, 2).has_value());
  EXPECT_EQ(cli("SELECT COUNT(*), MIN(created_ms) FROM journal_blobs WHERE hash = '" + a->hash + "'"), "2|11");
  // The schema version is not part of the hash, so the same text with another version meets the
  // stored row. It is refused, and version 2 stays.
  auto clash = put_journal_blob(db_, "ns", text, 3);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error(), "journal_blob_put: blob " + a->hash + " already stored with schema_version 2 (asked for 3)");

  auto read = get_journal_blob(db_, "ns", a->hash, std::nullopt);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->content, text);
  EXPECT_EQ(to_json(**read), R"({"hash":")" + a->hash + R"(","bytes":6,"schemaVersion":2,"content":"héllo","createdMs":11})");
  std::string upper = a->hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The hash is matched exactly as stored, in lower case. The upper-case form finds nothing, which
  // is an empty result and not an error.
  EXPECT_FALSE(get_journal_blob(db_, "ns", upper, std::nullopt)->has_value());

  // The four refusals, each on a row damaged from outside.
  const std::string bad_utf8 = "\xff\xfe";
  const std::string bad_hash = testing::sha256sum_of(bad_utf8);
  // Hash and byte count are correct for these two bytes, so the UTF-8 check is the only one left
  // that can refuse the row.
  cli("INSERT INTO journal_blobs VALUES ('bad', '" + bad_hash + "', 1, 2, X'FFFE', 1)");
  const std::string h = a->hash;
  struct Case {
    std::string setup;
    std::string hash;
    std::optional<std::int64_t> expected;
    std::string error;
  } cases[] = {
      {"UPDATE journal_blobs SET schema_version = 2 WHERE ns = 'ns'", h, 5,
       "journal_blob_get: schema_version mismatch for " + h + " (stored 2, expected 5) — refusing"},
      {"UPDATE journal_blobs SET bytes = 9 WHERE ns = 'ns' AND hash = '" + h + "'", h, std::nullopt,
       "journal_blob_get: byte count mismatch for " + h + " (row says 9, stored 6) — blob corrupt, refusing"},
      {"UPDATE journal_blobs SET content = CAST('x' AS BLOB) WHERE ns = 'ns' AND hash = '" + h + "'", h, std::nullopt,
       "journal_blob_get: hash mismatch for " + h + " (row says " + h + ", bytes hash to " + testing::sha256sum_of("x") +
           ") — blob corrupt, refusing"},
      {"", bad_hash, std::nullopt,
       "journal_blob_get: blob " + bad_hash + " is not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 0) — refusing"},
  };
  // The damage adds up, so the rows must run in this order. In the third case the byte count is
  // still 9 from the second, and the content is now one byte long. The hash mismatch is reported
  // nonetheless, which shows that the hash is checked before the count.
  for (const auto& c : cases) {
    if (!c.setup.empty()) cli(c.setup);
    // The invalid UTF-8 row lives in its own namespace, so the updates to 'ns' do not touch it.
    auto r = get_journal_blob(db_, c.hash == bad_hash ? "bad" : "ns", c.hash, c.expected);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(r.error().message().ends_with("refusing"));
  }
}

TEST_F(JournalOps, RefEventPayloadIsSortedAtEveryDepth) {
  ASSERT_TRUE(open_journal_entry(db_, "ns", "e", std::nullopt, "m", std::nullopt).has_value());
  // The extra object holds the hard cases: its own ref, which the real one replaces; an object
  // inside an array, whose keys are sorted while the array keeps its order; and 2^64, which does
  // not fit a 64-bit integer and comes back as a floating-point number.
  auto r = put_journal_ref_event(db_, "ns", "e", "k", "body", 1,
                                 R"({"ref":1,"b":{"z":1,"a":[{"y":2,"x":1}]},"a":"é\n","b2":1.5,"big":18446744073709551616})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->seq, 0);
  const std::string hash = testing::sha256sum_of("body");
  EXPECT_EQ(r->ref.hash, hash);
  // Keys sort by their text, so b comes before b2, and b2 before big. The letter é stays as it is,
  // and the line break stays escaped.
  EXPECT_EQ(cli("SELECT payload FROM journal_events WHERE id = 'e'"),
            R"({"a":"é\n","b":{"a":[{"x":1,"y":2}],"z":1},"b2":1.5,"big":1.8446744073709552e19,"ref":{"bytes":4,"hash":")" + hash +
                R"(","schemaVersion":1}})");
  // The answer to the caller is not sorted: here hash comes before bytes, unlike in the stored
  // payload.
  EXPECT_EQ(to_json(*r), R"({"seq":0,"ref":{"hash":")" + hash + R"(","bytes":4,"schemaVersion":1}})");
}

TEST_F(JournalOps, RefEventRefusalsAndClashesLeaveNothing) {
  // The list has every other kind of JSON value, a broken object, and a valid object followed by
  // extra text. One message serves them all.
  for (const char* extra : {"null", "[]", "5", "\"s\"", "true", "{broken", "{} x"}) {
    auto r = put_journal_ref_event(db_, "ns", "e", "k", "body", 1, extra);
    ASSERT_FALSE(r.has_value()) << extra;
    EXPECT_EQ(r.error(), "journal_put_ref_event: extra must be a JSON object");
  }
  // The extra argument is checked before the blob is stored, so a refusal leaves no blob behind.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_blobs"), "0");
  ASSERT_TRUE(put_journal_blob(db_, "ns", "stored", 1).has_value());
  // The text is already stored with version 1, so the blob step refuses version 2 and its own
  // error is passed on with the blob prefix.
  auto clash = put_journal_ref_event(db_, "ns", "e", "k", "stored", 2, "{}");
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().message().starts_with("journal_blob_put: blob ")) << clash.error();
  // A failing insert after a new blob was stored takes the blob with it.
  cli("CREATE TRIGGER no_events BEFORE INSERT ON journal_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The content must be new, so that a blob row is really inserted before the event fails. The
  // trigger's ABORT undoes only its own statement, so removing the blob depends on one transaction
  // around both inserts.
  auto failed = put_journal_ref_event(db_, "ns", "e", "k", "fresh", 1, "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "journal_put_ref_event insert: refused");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_events"), "0");
  // The one blob left is "stored" from above; 2 would mean that "fresh" had outlived its failed
  // event.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM journal_blobs"), "1");
}

}  // namespace
}  // namespace halm::journal::database
