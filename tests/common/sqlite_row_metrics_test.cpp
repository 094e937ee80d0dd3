// Rows declared once, the one transaction helper, the metrics slot, and the
// modes of the files a connection makes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics.h"
#include "common/sqlite.h"
#include "common/sqlite_row.h"
#include "support/files.h"

namespace {

using halm::sql::Db;

// Only note can hold NULL, as the one optional field. A NULL stored under a plain field such as
// name makes the mapping fail instead of giving that field its default.
struct Row {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  double score = 0;
  bool flag = false;
};

// The order of the col calls is the order of the select list, and each name must be a column of
// the table memory_db makes.
const halm::sql::RowSpec<Row> kRow = halm::sql::RowSpec<Row>()
                                         .col("id", &Row::id)
                                         .col("name", &Row::name)
                                         .col("note", &Row::note)
                                         .col("score", &Row::score)
                                         .col("flag", &Row::flag);

// Each call gives a separate in-memory database that lives as long as its connection. The name
// column has no NOT NULL, so a test can store a NULL there. EXPECT is used because ASSERT cannot
// return from a function that yields a value.
Db memory_db() {
  auto db = Db::open(":memory:").value();
  EXPECT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, note TEXT, score REAL, flag INTEGER)"));
  return db;
}

TEST(RowSpec, SelectListAndMapperComeFromOneDeclaration) {
  EXPECT_EQ(kRow.select_list(), "id, name, note, score, flag");
  EXPECT_EQ(kRow.size(), 5);
  auto db = memory_db();
  // The second score is written as the integer 2; the REAL column turns it into 2.0 before the
  // mapper reads it.
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1, 'a', NULL, 1.5, 1), (2, 'b', 'n', 2, 0)"));
  const std::string sql = "SELECT " + kRow.select_list() + " FROM t ORDER BY id";
  auto rows = halm::sql::query_all(db, sql, kRow).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_FALSE(rows[0].note);
  EXPECT_TRUE(rows[0].flag);
  EXPECT_EQ(rows[1].note.value(), "n");
  EXPECT_EQ(rows[1].score, 2.0);
  // No row has id 9. That is a success holding an empty optional, so value() goes through and only
  // the inner result is false.
  auto one = halm::sql::query_one(db, "SELECT " + kRow.select_list() + " FROM t WHERE id = ?1", kRow, 9).value();
  EXPECT_FALSE(one);
}

TEST(RowSpec, AStoredTypeThatDoesNotFitIsAnErrorNotADefault) {
  auto db = memory_db();
  // The NULL name is the one value here that does not fit its field; the NULL note would be
  // accepted.
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1, NULL, NULL, 0, 0)"));
  auto rows = halm::sql::query_all(db, "SELECT " + kRow.select_list() + " FROM t", kRow);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().op, "row");
}

TEST(WithTransaction, CommitsOnSuccessAndLeavesNothingOpenOnFailure) {
  auto db = memory_db();
  // Turns a failure of the transaction's own SQL into the caller's error type. The step name in
  // front is what gives the "begin: " text checked at the end of this test.
  auto on_error = [](std::string_view step, const halm::sql::Error& e) { return std::string(step) + ": " + e.message; };
  auto ok = halm::sql::with_transaction(
      db, [&]() -> std::expected<int, std::string> {
        if (!db.execute("INSERT INTO t (id, name) VALUES (1, 'x')")) return std::unexpected("insert");
        return 1;
      },
      on_error);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(db.autocommit());
  // The insert works before the steps report failure, so there is a row to undo. The steps' error
  // comes back unchanged, without passing through on_error.
  auto failed = halm::sql::with_transaction(
      db, [&]() -> std::expected<void, std::string> {
        (void)db.execute("INSERT INTO t (id, name) VALUES (2, 'y')");
        return std::unexpected(std::string("second step failed"));
      },
      on_error);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "second step failed");
  EXPECT_TRUE(db.autocommit());
  // Only row 1, committed by the first transaction, remains; a count of 2 would mean the failed
  // one was kept.
  EXPECT_EQ(db.query_i64("SELECT count(*) FROM t").value(), 1);
  // A throw inside the steps also rolls back.
  EXPECT_THROW(halm::sql::with_transaction(
                   db, [&]() -> std::expected<void, std::string> {
                     (void)db.execute("INSERT INTO t (id, name) VALUES (3, 'z')");
                     // The exception must reach the caller with its type kept, after the rollback
                     // has put the connection back in autocommit.
                     throw std::runtime_error("boom");
                   },
                   on_error),
               std::runtime_error);
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(db.query_i64("SELECT count(*) FROM t").value(), 1);
  // A transaction already open makes BEGIN fail with the caller's text.
  ASSERT_TRUE(db.exec("BEGIN"));
  // These steps cannot fail, so the error can come only from BEGIN.
  auto nested = halm::sql::with_transaction(db, [&]() -> std::expected<void, std::string> { return {}; }, on_error);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "begin: cannot start a transaction within a transaction");
  // ROLLBACK succeeds only while a transaction is active, so this also shows that the refused call
  // left the outer one open.
  ASSERT_TRUE(db.exec("ROLLBACK"));
}

// Keeps each emission as one line of text in call order. Counters record their value too; gauges
// and histograms record just the name, so their numbers are not compared.
struct Recording : halm::metrics::Recorder {
  std::vector<std::string> seen;
  void counter_increment(std::string_view n, std::uint64_t v) override { seen.push_back("c " + std::string(n) + " " + std::to_string(v)); }
  void counter_absolute(std::string_view n, std::uint64_t v) override { seen.push_back("a " + std::string(n) + " " + std::to_string(v)); }
  void gauge_set(std::string_view n, double) override { seen.push_back("g " + std::string(n)); }
  void gauge_increment(std::string_view n, double) override { seen.push_back("g+ " + std::string(n)); }
  void gauge_decrement(std::string_view n, double) override { seen.push_back("g- " + std::string(n)); }
  void histogram_record(std::string_view n, double) override { seen.push_back("h " + std::string(n)); }
};

// Install succeeds once, so an earlier install in the same process would make the first assertion
// fail.
TEST(Metrics, EmissionsBeforeInstallAreDroppedAndTheSlotTakesOneRecorder) {
  halm::metrics::counter("before");
  auto rec = std::make_shared<Recording>();
  ASSERT_TRUE(halm::metrics::install(rec));
  // The refused recorder must not replace the first: the later emissions are still expected in
  // rec.
  EXPECT_FALSE(halm::metrics::install(std::make_shared<Recording>()));
  halm::metrics::counter("tier1.processed");
  halm::metrics::gauge("tier1.queue_depth", 3);
  halm::metrics::histogram("tier1.duration_ms", 1.5);
  // A counter call without an amount counts as 1. No "c before" entry appears, so early emissions
  // are not queued for a later recorder.
  EXPECT_EQ(rec->seen, (std::vector<std::string>{"c tier1.processed 1", "g tier1.queue_depth", "h tier1.duration_ms"}));
}

}  // namespace

namespace {

TEST(StatementCache, HandsOutOneStatementPerTextAndAFreshOneWhileItIsOut) {
  auto db = halm::sql::Db::open(":memory:").value();
  ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER)"));
  // Stores 0, 1 and 2; each run reports one changed row.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(db.execute_cached("INSERT INTO t VALUES (?1)", i).value(), 1);
  auto a = db.prepare_cached("SELECT count(*) FROM t WHERE i >= ?1").value();
  // With 1 bound the count covers 1 and 2, giving 2; the second statement binds 0 and counts all
  // three rows.
  ASSERT_TRUE(a.bind(1, std::int64_t{1}));
  ASSERT_TRUE(a.step().value());
  // The same text while `a` is out: a separate statement, its own bindings.
  auto b = db.prepare_cached("SELECT count(*) FROM t WHERE i >= ?1").value();
  EXPECT_NE(a.raw(), b.raw());
  ASSERT_TRUE(b.bind(1, std::int64_t{0}));
  ASSERT_TRUE(b.step().value());
  EXPECT_EQ(a.col_i64(0).value(), 2);
  EXPECT_EQ(b.col_i64(0).value(), 3);
  // The pointer is noted before the handle is given up, to recognise the statement when it is
  // handed out again.
  sqlite3_stmt* cached = a.raw();
  // Assigning an empty Stmt gives a's statement back to the cache. b is still out, so the next
  // request must receive the one a held.
  a = halm::sql::Stmt();
  // Back from the cache: reset, with no bindings left over.
  auto c = db.prepare_cached("SELECT count(*) FROM t WHERE i >= ?1").value();
  EXPECT_EQ(c.raw(), cached);
  // Nothing is bound on purpose: i >= NULL is never true, so the count is 0. A leftover binding of
  // 1 would give 2.
  ASSERT_TRUE(c.step().value());
  EXPECT_EQ(c.col_i64(0).value(), 0);  // NULL bound: no row compares
}

TEST(StatementCache, TheWriteGuardJudgesWritesButNotTransactionControl) {
  auto db = halm::sql::Db::open(":memory:").value();
  ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER)"));
  // Captured by reference, so changing the flag changes the guard's answer without setting it
  // again.
  bool allow = false;
  // An empty optional lets the write run; a string refuses it and becomes the error message.
  db.set_write_guard([&]() -> std::optional<std::string> {
    if (allow) return std::nullopt;
    return std::string("not authorized");
  });
  // Passes while the guard refuses writes, as does the COMMIT below.
  ASSERT_TRUE(db.exec_cached("BEGIN IMMEDIATE"));
  auto refused = db.execute_cached("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "step: not authorized");
  EXPECT_EQ(refused.error().code, SQLITE_AUTH);
  allow = true;
  // The same text as the refused insert now runs, so the verdict is taken anew for each run and
  // not kept with the cached statement.
  EXPECT_TRUE(db.execute_cached("INSERT INTO t VALUES (1)"));
  allow = false;
  EXPECT_TRUE(db.query_i64("SELECT count(*) FROM t"));  // reads pass
  ASSERT_TRUE(db.exec_cached("COMMIT"));
  EXPECT_EQ(db.query_i64("SELECT count(*) FROM t").value(), 1);
}

// A text built at run time can lie where another one lay before, with the same
// length: the cache must answer by what the text says, not by where it lies.
TEST(StatementCache, ATextInTheSamePlaceAsAnotherFindsItsOwnStatement) {
  auto db = halm::sql::Db::open(":memory:").value();
  // Room for 32 characters lets each eight-character query be assigned without a reallocation, so
  // all of them lie at one address; the assertion in the loop checks this.
  std::string text(32, ' ');
  const char* place = text.data();
  const std::vector<std::string> queries = {"SELECT 1", "SELECT 2", "SELECT 1", "SELECT 3", "SELECT 2"};
  for (const auto& q : queries) {
    text.assign(q);
    ASSERT_EQ(text.data(), place);
    auto st = db.prepare_cached(text).value();
    ASSERT_TRUE(st.step().value());
    // The last digit of the query is its expected result: "SELECT 3" must give 3.
    EXPECT_EQ(st.col_i64(0).value(), q.back() - '0') << q;
  }
  // More places than the cache keeps: every text still finds its statement.
  std::vector<std::string> texts;
  // All 600 strings stay alive together, so they lie at 600 addresses but hold only seven
  // different texts, "SELECT 0" to "SELECT 6".
  for (int i = 0; i < 600; ++i) texts.push_back("SELECT " + std::to_string(i % 7));
  for (const auto& t : texts) {
    auto st = db.prepare_cached(t).value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.col_i64(0).value(), t.back() - '0');
  }
}

TEST(StatementCache, AStatementOutlivingItsConnectionIsStillFinalized) {
  auto db = halm::sql::Db::open(":memory:").value();
  auto st = db.prepare_cached("SELECT 1").value();
  // The statement is first stepped after the close, so the connection's resources must last until
  // the handle is gone.
  db.close();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.col_i64(0).value(), 1);
}

// lstat looks at the path itself and does not follow a link. The mask drops the file type bits, so
// the result compares directly with values such as 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Whatever the umask, a store this program creates, with the -wal and -shm
// files SQLite gives the store's own mode, is open to its owner only; a store
// that already exists keeps the mode it has.
TEST(StoreFiles, ANewStoreAndItsWalAndShmAreOwnerOnly) {
  halm::testing::TempDir d;
  // Under 022 a file asked for with 0644 keeps that mode, so 0600 cannot be owed to the umask. The
  // umask belongs to the whole process, hence the old value is kept to be put back.
  const mode_t old_umask = ::umask(022);
  const auto fresh = d.path() / "fresh.sqlite3";
  {
    // The connection must stay open while the modes are read, because SQLite normally removes the
    // -wal and -shm files when the last connection closes.
    auto db = Db::open(fresh.string()).value();
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      auto p = fresh;
      p += suffix;
      EXPECT_EQ(mode_of(p), 0600u) << p;
    }
  }
  const auto shared = d.path() / "shared.sqlite3";
  // SQLite accepts an empty file as an empty database, so this counts as a store that already
  // exists.
  halm::testing::write_file(shared, "");
  ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
  EXPECT_TRUE(Db::open(shared.string()));
  EXPECT_EQ(mode_of(shared), 0640u);
  // Read-only opens and in-memory stores make no file.
  const auto absent = d.path() / "absent.sqlite3";
  // Opening a missing path read-only must fail and not create the file.
  EXPECT_FALSE(Db::open(absent.string(), halm::sql::kOpenReadOnlyFlags));
  EXPECT_FALSE(std::filesystem::exists(absent));
  EXPECT_TRUE(Db::open(":memory:"));
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
  ::umask(old_umask);
}

}  // namespace
