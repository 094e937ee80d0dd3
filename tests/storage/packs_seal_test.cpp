/*
 * Checks which writes reach the packs store and which are refused or taken back. A write follows
 * one path: a TxnFrame names the workspaces it may touch and takes their stripes, PacksTxn::begin
 * opens a transaction on the handle under that frame, statements run through it, and commit() or
 * rollback() ends it. Refusal comes at two points: a write outside such a transaction is not
 * authorized, while a change that breaks the frame's rules runs and then fails the commit. Rows
 * are read back by file path. The later tests open files altered beforehand and check which ones
 * open_packs_store turns away.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "storage/meta.h"
#include "storage/migrations.h"
#include "storage_test_util.h"

using namespace halm::storage;
namespace sql = halm::sql;
using halm::test::sqlite_cli;

namespace {

constexpr const char* kInsertWorkspace =
    "INSERT INTO workspaces (ws_id, title, canvas_type, item_order, context_files, files, save_seq, saved_at,"
    " updated_at) VALUES (?1, 't', 'c', '[]', '[]', '[]', 0, 0, 0)";
constexpr const char* kInsertPack =
    "INSERT INTO packs (ws_id, pack_id, canvas_type, title, updated_at, save_seq, content)"
    " VALUES (?1, ?2, 'c', 't', 0, 0, '{}')";

// Reads by file path and not through the sealed handle, so rows of an open transaction don't
// count. The table name is pasted into the text because SQL can't bind an identifier.
std::string count(const halm::test::OpenStores& s, const char* table) {
  return sqlite_cli(s.file(Domain::Packs), std::string("SELECT count(*) FROM ") + table);
}

TEST(PacksSeal, WritesOutsideAPacksTxnAreRefused) {
  halm::test::OpenStores s;
  auto r = s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<std::int64_t> {
    return h.conn.execute(kInsertWorkspace, "w1");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite: not authorized");
  // meta is writable only through the meta-write window.
  auto m = s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<std::int64_t> {
    return h.conn.execute("INSERT INTO meta(key, value) VALUES ('k', 'v')");
  });
  EXPECT_FALSE(m);
  // Temp tables, triggers and protected DDL are refused at prepare time.
  for (const char* q : {"CREATE TEMP TABLE packs (ws_id TEXT)", "CREATE TABLE IF NOT EXISTS x (a)",
                        "CREATE TRIGGER t AFTER INSERT ON workspaces BEGIN SELECT 1; END",
                        "DROP TABLE lineage_floor", "ALTER TABLE packs ADD COLUMN z", "PRAGMA foreign_keys = OFF"}) {
    auto q_r = s.pool.with_packs_handle([&](PacksHandle& h) -> StorageResult<void> { return h.conn.exec(q); });
    if (std::string_view(q).starts_with("CREATE TABLE IF NOT EXISTS x")) {
      EXPECT_TRUE(q_r) << q;  // an unprotected name is allowed
    } else {
      EXPECT_FALSE(q_r) << q;
    }
  }
  EXPECT_EQ(count(s, "workspaces"), "0");
}

// A door's statements stay prepared between doors. One compiled inside a door
// (so the authorizer let it through) must not write when it is stepped again
// outside one: not in a read scope, not on the bare handle, not after a commit.
TEST(PacksSeal, ACachedWriteStatementStepsOnlyInsideADoor) {
  halm::test::OpenStores s;
  auto in_door = s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<void> {
    TxnFrame frame(FrameSpec::one("w1"));
    auto txn = HALM_TRY(PacksTxn::begin(h, frame));
    HALM_TRY(txn.execute(kInsertWorkspace, "w1"));
    return txn.commit();
  });
  ASSERT_TRUE(in_door) << in_door.error().debug();
  auto outside = s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<std::int64_t> {
    // The same constant gives the same SQL text, so the lookup can find the statement compiled in
    // the door above. No new prepare would then happen, and a check made only at prepare time
    // would let w2 in.
    return h.conn.execute_cached(kInsertWorkspace, "w2");
  });
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "sqlite: not authorized");
  auto in_read_scope = s.pool.with_packs([](sql::Db& db) -> StorageResult<std::int64_t> {
    return db.execute_cached(kInsertWorkspace, "w3");
  });
  ASSERT_FALSE(in_read_scope);
  // The same statement still writes inside the next door.
  auto next_door = s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<void> {
    TxnFrame frame(FrameSpec::one("w4"));
    auto txn = HALM_TRY(PacksTxn::begin(h, frame));
    HALM_TRY(txn.execute(kInsertWorkspace, "w4"));
    return txn.commit();
  });
  ASSERT_TRUE(next_door) << next_door.error().debug();
  EXPECT_EQ(sqlite_cli(s.file(Domain::Packs), "SELECT group_concat(ws_id) FROM workspaces ORDER BY ws_id"), "w1,w4");
}

TEST(PacksSeal, FrameAdmitsItsWorkspacesAndCommits) {
  halm::test::OpenStores s;
  // The counter takes no pool, so commits of earlier tests in the process may be in it already;
  // only the difference counts.
  auto before = packs_commit_counter().load();
  auto r = s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<void> {
    TxnFrame frame(FrameSpec::one("w1"));
    auto txn = HALM_TRY(PacksTxn::begin(h, frame));
    HALM_TRY(txn.execute(kInsertWorkspace, "w1"));
    HALM_TRY(txn.execute(kInsertPack, "w1", "p1"));
    HALM_TRY(txn.execute("UPDATE packs SET title = 'new' WHERE ws_id = ?1", "w1"));
    return txn.commit();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(packs_commit_counter().load(), before + 1);
  EXPECT_EQ(sqlite_cli(s.file(Domain::Packs), "SELECT ws_id, pack_id, title FROM packs"), "w1|p1|new");
}

// Each case runs in a fresh frame for w1 over a store holding workspace w1 and
// pack w1/p1; the body makes one change that the seal must veto.
TEST(PacksSeal, ViolationsVetoTheWholeTransaction) {
  struct Case {
    const char* name;
    bool purge;
    const char* sql;
    std::vector<std::string> args;
    const char* log_part;
  };
  // A normal frame for w1 vetoes a pack row placed in or moved to w2, and deletes from packs and
  // lineage_floor; a purge frame vetoes an insert into packs even for w1 itself. The X'7731' case
  // gives ws_id as a blob literal, which fails on its type.
  const Case cases[] = {
      {"pack in a workspace outside the frame", false, kInsertPack, {"w2", "p9"}, "new_ws: Some(\"w2\")"},
      {"move a pack to a workspace outside the frame", false, "UPDATE packs SET ws_id = 'w2'", {}, "op: \"update\""},
      {"delete a pack in a normal frame", false, "DELETE FROM packs", {}, "op: \"delete\""},
      {"insert in a purge frame", true, kInsertPack, {"w1", "p2"}, "op: \"insert\""},
      {"integer ws_id", false, "INSERT INTO packs (ws_id, pack_id, canvas_type, title, updated_at, save_seq, content)"
                               " VALUES (X'7731', 'p3', 'c', 't', 0, 0, '{}')", {}, "Extraction(\"Invalid type\")"},
      {"delete from pack_leases", false, "DELETE FROM lineage_floor", {}, "lineage_floor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halm::test::OpenStores s;
    ASSERT_TRUE(s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<void> {
      TxnFrame frame(FrameSpec::one("w1"));
      auto txn = HALM_TRY(PacksTxn::begin(h, frame));
      HALM_TRY(txn.execute(kInsertWorkspace, "w1"));
      HALM_TRY(txn.execute(kInsertPack, "w1", "p1"));
      // Gives the DELETE FROM lineage_floor case a row to hit; on an empty table it would change
      // nothing and there would be nothing to veto.
      HALM_TRY(txn.execute("INSERT INTO lineage_floor VALUES ('w1', '', 3)"));
      return txn.commit();
    }));
    auto before = packs_commit_counter().load();
    auto r = s.pool.with_packs_handle([&](PacksHandle& h) -> StorageResult<void> {
      // The purge case skips the title update below, so its insert is the only change in that
      // transaction.
      TxnFrame frame(FrameSpec::list({"w1"}, c.purge));
      auto txn = HALM_TRY(PacksTxn::begin(h, frame));
      // An allowed change first: the veto must take it back as well.
      if (!c.purge) HALM_TRY(txn.execute("UPDATE workspaces SET title = 'changed' WHERE ws_id = 'w1'"));
      auto st = HALM_TRY(txn.prepare(c.sql));
      for (std::size_t i = 0; i < c.args.size(); ++i) HALM_TRY(st.bind(static_cast<int>(i + 1), c.args[i]));
      HALM_TRY(st.run());  // the statement itself succeeds
      return txn.commit();
    });
    ASSERT_FALSE(r);
    // SQLite turns a commit refused by the commit hook into a rollback and reports it as a
    // constraint failure, which is why the error shows up here and not at run().
    EXPECT_NE(r.error().message().find("constraint failed"), std::string::npos) << r.error().message();
    EXPECT_EQ(packs_commit_counter().load(), before);
    auto f = s.file(Domain::Packs);
    EXPECT_EQ(sqlite_cli(f, "SELECT ws_id || '/' || pack_id FROM packs"), "w1/p1");
    EXPECT_EQ(sqlite_cli(f, "SELECT title FROM workspaces"), "t");
    EXPECT_EQ(sqlite_cli(f, "SELECT count(*) FROM lineage_floor"), "1");
    // The record was cleared: the next door begins.
    EXPECT_TRUE(s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<void> {
      TxnFrame frame(FrameSpec::one("w1"));
      auto txn = HALM_TRY(PacksTxn::begin(h, frame));
      return txn.rollback();
    }));
  }
}

TEST(PacksSeal, PurgeFrameDeletesRowsAndRaisesFloors) {
  halm::test::OpenStores s;
  ASSERT_TRUE(s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<void> {
    TxnFrame frame(FrameSpec::one("orphan"));
    auto txn = HALM_TRY(PacksTxn::begin(h, frame));
    HALM_TRY(txn.execute(kInsertPack, "orphan", "p1"));
    return txn.commit();
  }));
  auto r = s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<void> {
    // The purge flag is what allows the DELETE; a delete from packs in a normal frame is vetoed at
    // commit, as the table of violations shows. Inserts into lineage_floor pass in this frame
    // although inserts into packs don't.
    TxnFrame frame(FrameSpec::list({"orphan"}, true));
    auto txn = HALM_TRY(PacksTxn::begin(h, frame));
    // This has to run before the DELETE, because it reads the revisions from packs. max() keeps a
    // floor from falling: a stored 3 with an incoming 2 stays 3. WHERE true is there for SQLite's
    // parser, which could otherwise read ON after the SELECT's table as a join condition and not
    // as the start of the upsert.
    HALM_TRY(txn.execute("INSERT INTO lineage_floor (ws_id, pack_id, floor) SELECT ws_id, pack_id, revision FROM packs WHERE true"
                         " ON CONFLICT(ws_id, pack_id) DO UPDATE SET floor = max(floor, excluded.floor)"));
    HALM_TRY(txn.execute("DELETE FROM packs WHERE ws_id = ?1", "orphan"));
    return txn.commit();
  });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(count(s, "packs"), "0");
  EXPECT_EQ(count(s, "lineage_floor"), "1");
}

TEST(PacksSeal, DirectCommitInsideAPacksTxnIsVetoed) {
  halm::test::OpenStores s;
  auto r = s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<std::string> {
    sql::Result<void> direct;
    {
      // The inner block ends this frame before frame2 is built. Both want the stripe of w1, so an
      // overlap would leave the second one waiting on the first.
      TxnFrame frame(FrameSpec::one("w1"));
      auto txn = HALM_TRY(PacksTxn::begin(h, frame));
      HALM_TRY(txn.execute(kInsertWorkspace, "w1"));
      // Goes to the connection past the PacksTxn object, so it is the commit hook and not commit()
      // that has to stop it.
      direct = h.conn.exec("COMMIT");
      if (direct) return std::string("direct COMMIT went through");
      (void)txn.rollback();
    }
    // The store is usable again.
    TxnFrame frame2(FrameSpec::one("w1"));
    auto again = HALM_TRY(PacksTxn::begin(h, frame2));
    HALM_TRY(again.rollback());
    return direct.error().text();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("constraint failed"), std::string::npos) << *r;
  EXPECT_EQ(count(s, "workspaces"), "0");
}

TEST(PacksSeal, AbandonedTxnRollsBackAndGenerationsGrow) {
  halm::test::OpenStores s;
  auto r = s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> gens;
    {
      TxnFrame frame(FrameSpec::one("w1"));
      auto txn = HALM_TRY(PacksTxn::begin(h, frame));
      // Generations count begins, not commits: with g for the dropped transaction, the two rolled
      // back below get g+1 and g+2.
      gens.push_back(txn.generation());
      HALM_TRY(txn.execute(kInsertWorkspace, "w1"));
    }  // dropped: rolled back
    for (int i = 0; i < 2; ++i) {
      TxnFrame frame(FrameSpec::one("w1"));
      auto txn = HALM_TRY(PacksTxn::begin(h, frame));
      gens.push_back(txn.generation());
      HALM_TRY(txn.rollback());
      // The object outlives its rollback, so a later call must be turned down at run time; here
      // the insert gets a fixed error and writes nothing.
      auto after = txn.execute(kInsertWorkspace, "w1");
      if (after || after.error().text != "PacksTxn used after commit/rollback — unreachable: both consume self")
        return std::unexpected(StorageError::internal("consumed txn still usable"));
    }
    return gens;
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[1], (*r)[0] + 1);
  EXPECT_EQ((*r)[2], (*r)[1] + 1);
  EXPECT_EQ(count(s, "workspaces"), "0");
}

// Fails the next commit hook call from inside the hook.
struct FailNextCommitHook final : SealFaults {
  // One shot: std::exchange hands back true on the first hook call and leaves false, so later
  // calls pass. A refusal after that comes from the state the store kept and not from a second
  // throw.
  bool armed = true;
  void on_commit_hook() override {
    if (std::exchange(armed, false)) throw std::runtime_error("commit hook fault");
  }
};

TEST(PacksSeal, HookFailureLeavesTheConnectionDead) {
  halm::test::OpenStores s;
  auto hooks = s.pool.packs_hooks();
  {
    std::lock_guard lk(hooks->mu);
    hooks->faults = std::make_shared<FailNextCommitHook>();
  }
  auto r = s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<void> {
    TxnFrame frame(FrameSpec::one("w1"));
    auto txn = HALM_TRY(PacksTxn::begin(h, frame));
    HALM_TRY(txn.execute(kInsertWorkspace, "w1"));
    return txn.commit();
  });
  ASSERT_FALSE(r);
  auto next = s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<void> {
    TxnFrame frame(FrameSpec::one("w1"));
    // The refusal comes from begin() itself, before any statement, and nothing in this test brings
    // the connection back.
    HALM_TRY(PacksTxn::begin(h, frame));
    return {};
  });
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "packs door: the packs connection is dead after a hook failure — relaunch");
  // Reads still work, and meta writes (autocommit) are vetoed silently.
  EXPECT_EQ(meta_get(s.pool, "packs", "route_provenance").value(), "active");
  EXPECT_FALSE(meta_set(s.pool, "packs", "k", "v"));
  EXPECT_EQ(count(s, "workspaces"), "0");
}

TEST(PacksSeal, ReadScopesAdmitReadsOnly) {
  halm::test::OpenStores s;
  auto r = s.pool.with_packs([](sql::Db& db) -> StorageResult<std::string> {
    std::string out;
    for (const char* q : {"INSERT INTO meta(key, value) VALUES ('a', 'b')", "CREATE TABLE scratch (a)", "BEGIN",
                          "PRAGMA user_version = 1", "PRAGMA table_info(packs)", "PRAGMA wal_checkpoint(PASSIVE)",
                          "SELECT count(*) FROM packs", "PRAGMA journal_mode"}) {
      out += db.exec(q) ? "1" : "0";
    }
    return out;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "00001111");
  // A failing read still closes its scope; writes through a PacksTxn work again.
  auto failed = s.pool.with_packs([](sql::Db&) -> StorageResult<void> {
    return std::unexpected(StorageError::internal("x"));
  });
  EXPECT_FALSE(failed);
  // The depth counts open read scopes; an error return has to bring it back to 0 just as a normal
  // one does.
  EXPECT_EQ(s.pool.packs_hooks()->f.read_depth, 0u);
  EXPECT_TRUE(s.pool.with_packs_handle([](PacksHandle& h) -> StorageResult<void> {
    TxnFrame frame(FrameSpec::one("w1"));
    auto txn = HALM_TRY(PacksTxn::begin(h, frame));
    HALM_TRY(txn.execute(kInsertWorkspace, "w1"));
    return txn.commit();
  }));
}

TEST(PacksSeal, StripesAreDistinctAscendingAndReleased) {
  // Find two ids sharing a stripe and one that does not.
  std::string a = "ws-0", same, other;
  // Walks ws-1, ws-2 and so on and keeps the first id of each kind, so the test doesn't depend on
  // how stripe_of maps a particular id.
  for (int i = 1; same.empty() || other.empty(); ++i) {
    std::string id = "ws-" + std::to_string(i);
    if (stripe_of(id) == stripe_of(a)) {
      if (same.empty()) same = id;
    } else if (other.empty()) {
      other = id;
    }
  }
  {
    // Four entries, three distinct ids, two stripes: a is named twice and same shares its stripe,
    // so two guards are left. Taking a stripe twice in one frame would wait on itself, and the
    // ascending order keeps two frames with common stripes from each holding what the other wants.
    TxnFrame frame(FrameSpec{false, {other, a, same, a}});
    ASSERT_EQ(frame.guards().size(), 2u);
    EXPECT_LT(frame.guards()[0].stripe, frame.guards()[1].stripe);
    EXPECT_TRUE(frame.covers(same));
    EXPECT_FALSE(frame.covers("not-in-frame"));
  }
  // Released: another thread takes the same stripes without waiting for ever.
  std::thread t([&] { TxnFrame again(FrameSpec::two(a, other)); });
  t.join();
}

// ---- bring-up

TEST(PacksBringUp, FileWithoutProvenanceIsRefusedAsDark) {
  halm::test::TempDir dir;
  auto path = dir.path() / "packs.sqlite3";
  // The version is the one a finished ladder has, but there is no route_provenance row, and a
  // missing row reads as `dark` in the error below.
  sqlite_cli(path, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
                   "INSERT INTO meta VALUES ('schema_version', '7');");
  auto r = open_packs_store(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StorageError::Kind::ProfileProvenance);
  EXPECT_EQ(r.error().message(),
            "packs.sqlite3 was created by a `dark` build and this build is `active` — refusing to open it "
            "(fresh-install policy, G8). Export from the build that created it");
  // The refused file is never written.
  EXPECT_EQ(sqlite_cli(path, "SELECT count(*) FROM sqlite_master"), "1");
  // A value of another build is refused the same way.
  sqlite_cli(path, "INSERT INTO meta VALUES ('route_provenance', 'legacy')");
  EXPECT_EQ(open_packs_store(path).error().found, "legacy");
}

TEST(PacksBringUp, PlantedTriggerIsRefusedBeforeSealing) {
  halm::test::TempDir dir;
  ASSERT_TRUE(register_vec_extension());
  auto path = dir.path() / "packs.sqlite3";
  { ASSERT_TRUE(open_packs_store(path)); }
  // The trigger would delete from workspaces as a side effect of an ordinary pack insert. CREATE
  // TRIGGER is refused on the handle, so it is planted through the file.
  sqlite_cli(path, "CREATE TRIGGER sneaky AFTER INSERT ON packs BEGIN DELETE FROM workspaces; END;");
  auto r = open_packs_store(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "packs door: packs.sqlite3 carries a trigger — refusing to seal");
}

TEST(PacksBringUp, ProtectedTableWithWsIdNotFirstIsRefused) {
  halm::test::TempDir dir;
  auto path = dir.path() / "packs.sqlite3";
  { ASSERT_TRUE(open_packs_store(path)); }
  // The new pack_leases starts with target_id, which makes ws_id column 1, and a protected table
  // must have it at column 0.
  sqlite_cli(path, "DROP TABLE pack_leases; CREATE TABLE pack_leases (target_id TEXT PRIMARY KEY, ws_id TEXT);");
  auto r = open_packs_store(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "packs door: packs.sqlite3 schema shape: ws_id is not column 0 of a protected table — refusing to seal");
}

TEST(PacksBringUp, ExistingActiveFileKeepsItsValuesAndCountsBootstrapCommits) {
  halm::test::TempDir dir;
  auto path = dir.path() / "packs.sqlite3";
  auto before = bootstrap_commit_counter().load();
  { ASSERT_TRUE(open_packs_store(path)); }
  // meta + provenance, seven rungs, the provenance insert.
  EXPECT_GE(bootstrap_commit_counter().load() - before, 8u);
  // Taken between two opens, to show that the second leaves what the first one wrote.
  auto migrated = sqlite_cli(path, "SELECT value FROM meta WHERE key='migrated_at'");
  { ASSERT_TRUE(open_packs_store(path)); }
  EXPECT_EQ(sqlite_cli(path, "SELECT value FROM meta WHERE key='migrated_at'"), migrated);
  EXPECT_EQ(sqlite_cli(path, "SELECT value FROM meta WHERE key='route_provenance'"), "active");
}

// A first start that dies part-way up the ladder must not leave a file that
// every later start refuses: its provenance is written with the meta table.
TEST(PacksBringUp, InterruptedFirstStartIsNotDark) {
  halm::test::TempDir dir;
  auto path = dir.path() / "packs.sqlite3";
  // A table in the way of rung 6 makes the first start fail there.
  sqlite_cli(path, "CREATE TABLE pack_effects_v6 (x);");
  auto first = open_packs_store(path);
  ASSERT_FALSE(first);
  // rung names the step that failed, and schema_version below stays at 5, the last one done: the
  // earlier steps were committed and are not undone with the sixth.
  EXPECT_EQ(first.error().rung, 6u);
  EXPECT_EQ(sqlite_cli(path, "SELECT value FROM meta WHERE key='route_provenance'"), "active");
  EXPECT_EQ(sqlite_cli(path, "SELECT value FROM meta WHERE key='schema_version'"), "5");
  sqlite_cli(path, "DROP TABLE pack_effects_v6;");
  // With the table gone, the open starts from version 5, finds its provenance `active` and climbs
  // to 7.
  auto second = open_packs_store(path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(sqlite_cli(path, "SELECT value FROM meta WHERE key='schema_version'"), "7");
}

}  // namespace
