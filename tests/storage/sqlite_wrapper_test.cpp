/*
 * Runs the SQLite wrapper against real database files, each in its own temp folder, and covers
 * connection settings, parameter binding, typed column reads, error reports and transaction scope.
 * A test opens one Db and sends its statements through it, checking results as values and not as
 * exceptions. The transaction test also reads the file with the sqlite3 command line, so the
 * commit is confirmed from outside the connection that made it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/sqlite.h"
#include "storage_test_util.h"

using halm::sql::Db;

namespace {

TEST(SqliteWrapper, OpenAppliesConnectionHardening) {
  halm::test::TempDir dir;
  auto db = Db::open((dir.path() / "a.sqlite3").string());
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(db->query_i64("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ(db->query_i64("PRAGMA recursive_triggers").value(), 0);
  int defensive = -1;
  // Passing -1 as the new value only queries the flag. The variable starts at -1 so that a call
  // that never wrote to it can't pass for a real 0 or 1.
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  EXPECT_EQ(defensive, 1);
  // Extension loading from SQL is off.
  auto r = db->exec("SELECT load_extension('/nonexistent.so')");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not authorized"), std::string::npos) << r.error().message;
}

TEST(SqliteWrapper, BindStepAndTypedColumns) {
  halm::test::TempDir dir;
  auto db = Db::open((dir.path() / "a.sqlite3").string()).value();
  ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, f REAL)"));
  // The blob begins with a zero byte, so its length must be carried explicitly, and the quote in
  // x'y would break any SQL built by pasting text.
  EXPECT_EQ(db.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", std::int64_t{-7}, std::string("x'y"),
                       halm::sql::Blob{std::string_view("\0\1", 2)}, 1.5)
                .value(),
            1);
  // A bare nullptr and an empty optional must both be stored as NULL; the second row read below
  // depends on it.
  EXPECT_EQ(db.execute("INSERT INTO t VALUES (?1, ?2, NULL, NULL)", nullptr, std::optional<std::string>{}).value(), 1);

  auto st = db.prepare("SELECT i, s, b, f FROM t ORDER BY rowid").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.col_i64(0).value(), -7);
  EXPECT_EQ(st.col_text(1).value(), "x'y");
  EXPECT_EQ(st.col_blob(2).value(), std::string("\0\1", 2));
  EXPECT_DOUBLE_EQ(st.col_f64(3).value(), 1.5);
  // Reading a column as the wrong type is an error, not a silent conversion.
  auto bad = st.col_i64(1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().op, "row");
  EXPECT_EQ(bad.error().text(), "row: invalid column type TEXT at index 1 (s), expected INTEGER");
  ASSERT_TRUE(st.step().value());
  // On NULL the plain getters fail, while the optional ones succeed with nullopt.
  EXPECT_FALSE(st.col_i64(0));
  EXPECT_EQ(st.col_opt_i64(0).value(), std::nullopt);
  EXPECT_EQ(st.col_opt_text(1).value(), std::nullopt);
  EXPECT_FALSE(st.col_text(1));
  EXPECT_FALSE(st.step().value());
}

TEST(SqliteWrapper, ErrorsCarryTheirStep) {
  halm::test::TempDir dir;
  auto db = Db::open((dir.path() / "a.sqlite3").string()).value();
  auto p = db.prepare("SELECT * FROM missing");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "prepare: no such table: missing");
  ASSERT_TRUE(db.exec("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.execute("INSERT INTO u VALUES (?1)", "a"));
  auto dup = db.execute("INSERT INTO u VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().op, "step");
  // This is the extended result code, which separates a primary key clash from other constraint
  // failures.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().text(), "step: UNIQUE constraint failed: u.k");
  // SQLite creates a missing file but not missing parent folders.
  auto o = Db::open((dir.path() / "no" / "such" / "dir.sqlite3").string());
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().op, "open");
}

TEST(SqliteWrapper, TransactionRollsBackWhenDropped) {
  halm::test::TempDir dir;
  auto db = Db::open((dir.path() / "a.sqlite3").string()).value();
  ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER)"));
  {
    // Nothing commits tx, so the end of the block must undo the insert and return the connection
    // to autocommit.
    auto tx = halm::sql::Transaction::begin(db).value();
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(db.query_i64("SELECT count(*) FROM t").value(), 0);
  {
    auto tx = halm::sql::Transaction::begin(db).value();
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(halm::test::sqlite_cli(dir.path() / "a.sqlite3", "SELECT count(*) FROM t"), "1");
}

}  // namespace
