/*
 * Checks the domain stores from first open up to the commands that read them. Fresh stores are
 * compared with their expected settings and schemas, then migration ladders are run whole, in
 * part, with failing rungs and with odd stamps. The later tests cover the packs row queries, the
 * meta commands and the storage report. Progress through a ladder is held in meta.schema_version,
 * so many checks read that stamp, often through the sqlite3 command line so that the answer comes
 * from the file and not from the connection under test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/wire.h"
#include "storage/meta.h"
#include "storage/migrations.h"
#include "storage/pack_reads.h"
#include "storage/pack_records.h"
#include "storage_test_util.h"

using namespace halm::storage;
namespace sql = halm::sql;
using halm::test::sqlite_cli;

namespace {

TEST(Stores, FreshStoresHaveTheirSettingsSchemasAndMeta) {
  halm::test::OpenStores s;
  struct Expect {
    Domain d;
    const char* version;
    const char* some_table;
  };
  // Each version is the top rung of that domain's ladder, so a new rung means a new number here
  // and in the storage report test. They are strings because the command line prints text.
  const Expect cases[] = {{Domain::Photos, "4", "photo_tags"},    {Domain::Mail, "4", "emails"},
                          {Domain::Docs, "5", "doc_chunks"},      {Domain::Index, "2", "watched_dirs"},
                          {Domain::Notes, "2", "notes"},          {Domain::AgentAudit, "6", "bug_report_outbox"},
                          {Domain::Packs, "7", "pack_leases"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(domain_key(c.d)));
    auto f = s.file(c.d);
    // Journal mode and auto_vacuum are stored in the database file, so another process can see
    // them. Settings such as synchronous belong to one connection and have to be asked through the
    // pool, as done further down.
    EXPECT_EQ(sqlite_cli(f, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sqlite_cli(f, "PRAGMA auto_vacuum"), "2");  // incremental
    EXPECT_EQ(sqlite_cli(f, "SELECT value FROM meta WHERE key='schema_version'"), c.version);
    EXPECT_NE(sqlite_cli(f, "SELECT value FROM meta WHERE key='migrated_at'"), "");
    EXPECT_EQ(sqlite_cli(f, std::string("SELECT count(*) FROM sqlite_master WHERE name='") + c.some_table + "'"), "1");
  }
  EXPECT_EQ(s.file(Domain::AgentAudit), s.dir.path() / "audit" / "agent-audit.sqlite3");
  EXPECT_EQ(sqlite_cli(s.file(Domain::Packs), "SELECT value FROM meta WHERE key='route_provenance'"), "active");
  EXPECT_EQ(sqlite_cli(s.file(Domain::Docs), "SELECT count(*) FROM pragma_table_info('doc_chunks')"), "9");
  // Column ids start at 0, so with nine columns cid 8 is the last one.
  EXPECT_EQ(sqlite_cli(s.file(Domain::Docs), "SELECT name FROM pragma_table_info('doc_chunks') WHERE cid=8"),
            "context_blurb");
  // The vector width is read from the stored CREATE text, which works even in a process that
  // hasn't loaded the vector extension.
  EXPECT_NE(sqlite_cli(s.file(Domain::Docs), "SELECT sql FROM sqlite_master WHERE name='doc_vec'").find("FLOAT[384]"),
            std::string::npos);
  EXPECT_NE(sqlite_cli(s.file(Domain::AgentAudit), "SELECT sql FROM sqlite_master WHERE name='photo_vec'")
                .find("FLOAT[512]"),
            std::string::npos);

  // Per-connection settings: the packs store is the durable one.
  auto pragmas = [](sql::Db& db) -> StorageResult<std::string> {
    // A space follows each value, including the last, which is why the expected strings end in
    // one.
    std::string out;
    for (const char* q : {"PRAGMA synchronous", "PRAGMA wal_autocheckpoint", "PRAGMA journal_size_limit",
                          "PRAGMA foreign_keys", "PRAGMA recursive_triggers", "PRAGMA cache_size"})
      out += std::to_string(db.query_i64(q).value().value()) + " ";
    return out;
  };
  // In query order: synchronous 1 is NORMAL, a checkpoint comes every 1000 pages, and -1 sets no
  // journal size limit. The negative cache size counts KiB, so -16384 is 16 MiB.
  EXPECT_EQ(s.pool.with_conn(Domain::Notes, pragmas).value(), "1 1000 -1 1 0 -16384 ");
  // Here synchronous 2 is FULL, 0 turns automatic checkpoints off, and the journal limit is
  // 4194304 bytes, or 4 MiB.
  EXPECT_EQ(s.pool.with_packs(pragmas).value(), "2 0 4194304 1 0 -16384 ");
}

TEST(Stores, AttachIsRefusedOnEveryConnection) {
  halm::test::OpenStores s;
  auto attach = [&](sql::Db& db) -> StorageResult<void> {
    return db.exec("ATTACH DATABASE ':memory:' AS other");
  };
  // The loop covers the stores reached with with_conn; the packs store is tried through its own
  // handle. Only the packs result has its message checked, to show that the refusal comes from
  // authorization and not from some other failure.
  for (Domain d : kBareDomains) EXPECT_FALSE(s.pool.with_conn(d, attach));
  auto r = s.pool.with_packs_handle([&](PacksHandle& h) { return attach(h.conn); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not authorized"), std::string::npos);
}

TEST(Stores, SecondOpenOfMigratedStoresRunsNoRung) {
  halm::test::TempDir dir;
  // Some stores hold vector tables, so the extension is registered before any of them is opened.
  ASSERT_TRUE(register_vec_extension());
  {
    // The inner scope destroys the first registry, so the second open starts from what is on disk.
    auto reg = open_all_stores(dir.path());
    ASSERT_TRUE(reg) << reg.error().message();
  }
  auto f = domain_db_path(Domain::Mail, dir.path());
  // The value 1 is a marker: a run that stamped the store again would overwrite it with a new
  // time. An UPDATE prints nothing, so empty output means that it went through.
  ASSERT_EQ(sqlite_cli(f, "UPDATE meta SET value='1' WHERE key='migrated_at'"), "");
  auto reg = open_all_stores(dir.path());
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(sqlite_cli(f, "SELECT value FROM meta WHERE key='migrated_at'"), "1");
}

// ---- ladders

std::vector<MigrationStep> test_ladder(std::string_view bad_rung3) {
  // Only rung 3 varies, so a test can place a clash, a refused stamp or plain bad SQL between two
  // good rungs. Rung 2 shows what must survive a failure, and rung 4 shows whether the run went
  // on.
  return {{1, "create meta table (Phase 0)",
           "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"},
          {2, "two", "CREATE TABLE t2 (x INTEGER);"},
          {3, "three", bad_rung3},
          {4, "four", "CREATE TABLE t4 (x INTEGER);"}};
}

TEST(Ladders, DocsStampedAtTwoRunsRungsThreeToFive) {
  halm::test::TempDir dir;
  ASSERT_TRUE(register_vec_extension());
  auto path = dir.path() / "docs.sqlite3";
  {
    auto db = open_connection(path, false).value();
    auto docs = ladder_for(Domain::Docs);
    // Applying just the first two rungs leaves a store as an earlier stop would, stamped 2.
    ASSERT_TRUE(migrate_with(db, docs.first(2)));
    // Chunks 1 and 2 are live and chunk 3 has a deleted_at. Only chunk 1 already has a job, and it
    // is finished.
    ASSERT_TRUE(db.exec(
        "INSERT INTO doc_chunks (id, doc_id, chunk_idx, text, added_at, deleted_at)"
        " VALUES (1,'d',0,'a',1,NULL),(2,'d',1,'b',1,NULL),(3,'d',2,'c',1,5);"
        "INSERT INTO embed_jobs (entity_kind, entity_id, model_id, status, attempts, queued_at, finished_at)"
        " VALUES ('doc_chunk', 1, 7, 'done', 2, 1, 9);"));
  }
  EXPECT_EQ(sqlite_cli(path, "SELECT value FROM meta WHERE key='schema_version'"), "2");
  {
    // A new connection has to find its starting rung from the stamp in the file.
    auto db = open_connection(path, false).value();
    ASSERT_TRUE(migrate(db, Domain::Docs));
  }
  EXPECT_EQ(sqlite_cli(path, "SELECT value FROM meta WHERE key='schema_version'"), "5");
  // Rung 4 re-queues every live chunk exactly once; the finished job is reset.
  EXPECT_EQ(sqlite_cli(path, "SELECT entity_id, model_id, status, attempts, coalesce(finished_at,'-') FROM embed_jobs "
                             "ORDER BY entity_id"),
            "1|7|pending|0|-\n2|0|pending|0|-");
}

TEST(Ladders, FailingRungKeepsEarlierRungsAndNamesItself) {
  halm::test::TempDir dir;
  auto db = sql::Db::open((dir.path() / "x.sqlite3").string()).value();
  // Rung 2 has already created t2, so rung 3 fails on its own SQL.
  auto ladder = test_ladder("CREATE TABLE t2 (y INTEGER);");
  auto r = migrate_with(db, ladder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StorageError::Kind::Migration);
  EXPECT_EQ(r.error().rung, 3u);
  EXPECT_EQ(r.error().message(), "migration 3 failed: three: table t2 already exists");
  // The stamp stays at the last rung that completed, which is where the next run resumes.
  EXPECT_EQ(sqlite_cli(dir.path() / "x.sqlite3", "SELECT value FROM meta WHERE key='schema_version'"), "2");
  EXPECT_TRUE(db.autocommit());
}

// The rung's own SQL succeeds but its stamp cannot be written: the rung and the
// stamp go back together and no transaction is left open on the connection.
TEST(Ladders, FailingStampWriteRollsTheRungBackAndLeavesNoTransactionOpen) {
  halm::test::TempDir dir;
  auto db = sql::Db::open((dir.path() / "x.sqlite3").string()).value();
  // Rungs 1 and 2 are stamped before the trigger exists. Rung 3 creates it, and the trigger then
  // aborts the write of rung 3's own stamp.
  auto ladder = test_ladder(
      "CREATE TABLE t3 (x INTEGER);"
      "CREATE TRIGGER refuse_stamp BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'stamp refused'); END;");
  auto r = migrate_with(db, ladder);
  ASSERT_FALSE(r);
  // The kind is Sqlite and not Migration, because the statement that failed was the stamp and not
  // the rung's SQL.
  EXPECT_EQ(r.error().kind, StorageError::Kind::Sqlite) << r.error().debug();
  EXPECT_NE(r.error().message().find("stamp refused"), std::string::npos) << r.error().message();
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(sqlite_cli(dir.path() / "x.sqlite3", "SELECT value FROM meta WHERE key='schema_version'"), "2");
  // The trigger must go together with t3; if it stayed, no later run could write a stamp.
  EXPECT_EQ(sqlite_cli(dir.path() / "x.sqlite3", "SELECT count(*) FROM sqlite_master WHERE name IN ('t3', 'refuse_stamp')"),
            "0");
  // The connection is usable at once: the next run finishes the ladder.
  ASSERT_TRUE(migrate_with(db, test_ladder("CREATE TABLE t3 (x INTEGER);")));
  EXPECT_EQ(sqlite_cli(dir.path() / "x.sqlite3", "SELECT value FROM meta WHERE key='schema_version'"), "4");
}

TEST(Ladders, StampAboveTopOrAtTopRunsNothing) {
  halm::test::TempDir dir;
  auto db = sql::Db::open((dir.path() / "x.sqlite3").string()).value();
  // The stamp '+9' reads as 9, which is above the top rung 4. The sign also shows whether the text
  // was left alone, since a rewritten number would lose it.
  ASSERT_TRUE(db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
                      "INSERT INTO meta VALUES ('schema_version', '+9'), ('migrated_at', '1');"));
  // Rung 3 isn't valid SQL, so reaching it would fail the run, and the check for t2 below shows
  // that rung 2 was skipped as well.
  ASSERT_TRUE(migrate_with(db, test_ladder("THIS IS NOT SQL")));
  EXPECT_EQ(db.query_text("SELECT value FROM meta WHERE key='schema_version'").value(), "+9");
  EXPECT_EQ(db.query_i64("SELECT count(*) FROM sqlite_master WHERE name='t2'").value(), 0);
}

TEST(Ladders, StampThatIsNotARungNumberIsRefusedNotReplayed) {
  halm::test::TempDir dir;
  auto db = sql::Db::open((dir.path() / "x.sqlite3").string()).value();
  // Taking an unreadable stamp as 0 would replay the whole ladder over existing data, so the run
  // must stop. The error names rung 0 because no rung was started.
  ASSERT_TRUE(db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
                      "INSERT INTO meta VALUES ('schema_version', 'four');"));
  auto r = migrate_with(db, test_ladder("CREATE TABLE t3 (x);"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "migration 0 failed: meta.schema_version is not a rung number: four");
}

TEST(Ladders, PacksRungsAppliedAtOnceOrAcrossRestartsGiveTheSameShape) {
  halm::test::TempDir dir;
  auto ladder = ladder_for(Domain::Packs);
  ASSERT_EQ(ladder.size(), 7u);
  auto once = dir.path() / "once.sqlite3", steps = dir.path() / "steps.sqlite3";
  {
    auto db = sql::Db::open(once.string()).value();
    ASSERT_TRUE(migrate_with(db, ladder));
  }
  // Each pass opens the file again and offers one rung more than the last, so pass n has only rung
  // n left to apply. With n = 4, for example, the stamp is 3 and rungs 1 to 3 are passed over.
  for (std::size_t n = 1; n <= ladder.size(); ++n) {
    auto db = sql::Db::open(steps.string()).value();
    ASSERT_TRUE(migrate_with(db, ladder.first(n)));
  }
  // sqlite_master keeps the CREATE text, so the comparison covers column definitions and
  // constraints as well as names.
  const char* shape = "SELECT name, sql FROM sqlite_master WHERE name != 'meta' ORDER BY name";
  EXPECT_EQ(sqlite_cli(once, shape), sqlite_cli(steps, shape));
  // After rung 6 the ledger follows a re-keyed pack and blocks its delete.
  EXPECT_EQ(sqlite_cli(once,
                       "PRAGMA foreign_keys=ON;"
                       "INSERT INTO packs (ws_id, pack_id, canvas_type, title, updated_at, save_seq, content)"
                       " VALUES ('w','p','c','t',1,1,'{}');"
                       "INSERT INTO pack_effects VALUES ('w','p','e','r','o',0,1,'h',0,1);"
                       "UPDATE packs SET ws_id='w2';"
                       "SELECT ws_id FROM pack_effects;"),
            "w2");
  EXPECT_NE(sqlite_cli(once, "PRAGMA foreign_keys=ON; DELETE FROM packs;").find("FOREIGN KEY constraint failed"),
            std::string::npos);
  EXPECT_EQ(sqlite_cli(once, "SELECT count(*) FROM packs"), "1");
}

// ---- the packs statements

// Every statement the packs store runs against its tables prepares on a fresh
// store with the parameters its caller binds.
TEST(PackStatements, PrepareOnAFreshStoreWithTheirParameterCounts) {
  halm::test::TempDir dir;
  auto db = sql::Db::open((dir.path() / "p.sqlite3").string()).value();
  ASSERT_TRUE(migrate_with(db, ladder_for(Domain::Packs)));
  // The select lists come from the same column sets that describe the rows, so a column that the
  // ladder doesn't create makes prepare fail here without any data.
  const std::pair<std::string, int> cases[] = {
      {"SELECT " + pack_row_columns().select_list() + " FROM packs WHERE ws_id = ?1", 1},
      {"SELECT " + workspace_row_columns().select_list() + " FROM workspaces WHERE ws_id = ?1", 1},
      {"SELECT " + lease_row_columns().select_list() + " FROM pack_leases WHERE ws_id = ?1", 1},
      {"SELECT " + effect_row_columns().select_list() + " FROM pack_effects WHERE ws_id = ?1", 1},
  };
  for (const auto& [text, params] : cases) {
    auto st = db.prepare(text);
    ASSERT_TRUE(st) << text << ": " << st.error().text();
    EXPECT_EQ(sqlite3_bind_parameter_count(st->raw()), params) << text;
  }
  // And the reads answer on the empty store.
  EXPECT_TRUE(load_all_packs(db).value().empty());
  EXPECT_TRUE(load_workspaces(db).value().empty());
  EXPECT_TRUE(load_held_leases(db, "w").value().empty());
  EXPECT_FALSE(load_workspace(db, "w").value().meta);
  // value() unwraps the read itself, so these lines expect a read that succeeded and found
  // nothing, not one that failed.
  EXPECT_FALSE(find_pack_workspace(db, "p").value());
  EXPECT_FALSE(probe_pack(db, "w", "p").value());
}

// ---- meta and the storage overview

TEST(MetaCommands, GetSetAndDomainTexts) {
  halm::test::OpenStores s;
  // A key that was never written is an empty answer and not an error.
  EXPECT_EQ(meta_get(s.pool, "notes", "first_run").value(), std::nullopt);
  EXPECT_TRUE(meta_set(s.pool, "notes", "first_run", "1"));
  EXPECT_EQ(meta_get(s.pool, "notes", "first_run").value(), "1");
  // Bare stores accept the bootstrap keys too.
  EXPECT_TRUE(meta_set(s.pool, "index", "schema_version", "2"));
  // Domain names must match exactly: neither a capital letter nor a leading blank is forgiven, and
  // the message repeats the name as given.
  for (const char* bad : {"Photos", " photos", "music"}) {
    EXPECT_EQ(meta_get(s.pool, bad, "k").error().message(), std::string("unknown domain: ") + bad);
    EXPECT_EQ(meta_set(s.pool, bad, "k", "v").error().message(), std::string("unknown domain: ") + bad);
  }
}

TEST(MetaCommands, PacksBootstrapKeysAreRefusedOthersWritten) {
  halm::test::OpenStores s;
  for (const char* key : {"schema_version", "migrated_at", "route_provenance"}) {
    EXPECT_EQ(meta_set(s.pool, "packs", key, "x").error().message(),
              "packs door: meta.route_provenance / schema_version / migrated_at are written by bootstrap only");
  }
  EXPECT_EQ(sqlite_cli(s.file(Domain::Packs), "SELECT value FROM meta WHERE key='schema_version'"), "7");
  // The counter isn't tied to one store, so the test compares a difference and not an absolute
  // value.
  auto before = packs_commit_counter().load();
  // The refusal compares keys with case, and so does the meta table. Schema_Version is therefore
  // an ordinary row of its own, and the real stamp isn't touched.
  EXPECT_TRUE(meta_set(s.pool, "packs", "Schema_Version", "x"));
  EXPECT_TRUE(meta_set(s.pool, "packs", "firstRunAt", "1700000000000"));
  EXPECT_EQ(packs_commit_counter().load(), before + 2);
  EXPECT_EQ(meta_get(s.pool, "packs", "firstRunAt").value(), "1700000000000");
  EXPECT_EQ(sqlite_cli(s.file(Domain::Packs), "SELECT value FROM meta WHERE key='Schema_Version'"), "x");
}

TEST(MetaCommands, StorageInfoReportsSevenStoresInOrder) {
  halm::test::OpenStores s;
  ASSERT_TRUE(s.pool.with_conn(Domain::Notes, [](sql::Db& db) -> StorageResult<void> {
    return db.exec("INSERT INTO notes (id, body, created_at) VALUES ('a', 'x', 1), ('b', 'y', 2)");
  }));
  auto info = read_storage_info(s.pool, s.dir.path());
  ASSERT_TRUE(info) << info.error();
  const std::string json = write_storage_info(*info);
  auto v = halm::wire::parse(json).value();
  ASSERT_EQ(v.find("app_data_dir")->str(), s.dir.path().string());
  const auto& domains = v.find("domains")->arr();
  ASSERT_EQ(domains.size(), 7u);
  const char* keys[] = {"photos", "mail", "docs", "index", "notes", "agent-audit", "packs"};
  const std::int64_t versions[] = {4, 4, 5, 2, 2, 6, 7};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(domains[i].find("domain")->str(), keys[i]);
    EXPECT_EQ(std::get<std::int64_t>(domains[i].find("schema_version")->v), versions[i]);
    // The stores are still open, so the WAL files written by their migrations are still on disk.
    EXPECT_GT(std::get<std::int64_t>(domains[i].find("wal_size")->v), 0) << keys[i];
  }
  EXPECT_EQ(domains[5].find("path")->str(), (s.dir.path() / "audit" / "agent-audit.sqlite3").string());
  // Two notes, each with its full-text row (and the FTS shadow rows).
  EXPECT_GE(std::get<std::int64_t>(domains[4].find("row_count_total")->v), 4);
  // Position 0 pins app_data_dir as the first key of the record.
  EXPECT_EQ(json.find("{\"app_data_dir\":"), 0u);
  EXPECT_EQ(read_storage_info(s.pool, std::nullopt).error(),
            "app_data_dir failed: app data dir unavailable: no HOME / APPDATA / XDG_DATA_HOME in the environment");
}

TEST(MetaCommands, InspectSchemaQuotesTableNames) {
  halm::test::TempDir dir;
  auto db = sql::Db::open((dir.path() / "q.sqlite3").string()).value();
  // The table is named we"ird, with the quote doubled inside the quoted name. Counting its rows
  // works only if the name is quoted the same way in the count query.
  ASSERT_TRUE(db.exec("CREATE TABLE \"we\"\"ird\" (x); INSERT INTO \"we\"\"ird\" VALUES (1), (2);"));
  auto s = inspect_schema(db);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->row_count_total, 2u);
  // Without a meta table the version is reported as 0 and the inspection still succeeds.
  EXPECT_EQ(s->schema_version, 0u);
}

}  // namespace
