// Lock order under mixed door traffic, and a writer killed mid-commit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "packs_test_util.h"
#include "storage/init.h"
#include "storage/registry.h"

namespace halm::packs_test {
namespace {

// Puts the packs store under two kinds of stress. The first test seeds two workspaces, then sends
// a committer, two movers and a lease worker through one pool, each naming workspaces and packs in
// its own pattern, and takes finishing within a time limit as the sign that lock order holds. The
// second forks a child that commits ten-pack envelopes in an endless loop, kills it, reopens the
// file and checks that it is intact and holds one whole generation. In both, the workspace record
// has to be written before the traffic starts.
TEST(PackConcurrency, MixedDoorsAcrossTwoWorkspacesFinish) {
  (void)profile_root();
  ASSERT_TRUE(register_vec_extension());
  TempDir dir;
  StorePool pool;
  auto reg = open_all_stores(dir.path());
  ASSERT_TRUE(reg) << reg.error().message();
  ASSERT_FALSE(pool.install(std::move(*reg)));
  auto door = [&](auto f) { return pool.with_packs_handle(f); };
  for (std::string ws : {"a", "b"}) {
    ASSERT_TRUE(door([&](PacksHandle& h) {
      PackEnvelopeRequest r;
      r.ws_id = ws;
      r.record = PackEnvelopeRecord{ws_row(ws), std::nullopt};
      for (int i = 0; i < 4; ++i) {
        PackEnvelopeItem it;
        // The ids a0 to a3 and b0 to b3 are unique across both workspaces, so a move cannot meet
        // another pack of the same name at its target.
        it.pack_id = ws + std::to_string(i);
        it.content = "{}";
        r.items.push_back(it);
      }
      return envelope_in_tx(h, r);
    }));
  }

  std::atomic<int> errors{0};
  auto work = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    // Commits to the packs of both workspaces, wherever they are now.
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        // Odd i picks a1 or a3, even i picks b0 or b2: i = 5 gives a1, i = 6 gives b2.
        std::string pack = (i % 2 ? "a" : "b") + std::to_string(i % 4);
        auto r = door([&](PacksHandle& h) -> StorageResult<int> {
          for (std::string ws : {"a", "b"}) {
            // Revision 0 is a probe: the conflict answer carries the current revision, which the
            // second commit then uses. A conflict is an ordinary outcome here; only a failed
            // result counts as an error.
            auto req0 = req(ws, pack, ModeKind::Update, 0, "x" + std::to_string(i));
            auto o = HALM_TRY(pack_commit(h, req0));
            if (auto* c = std::get_if<CommitConflict>(&o)) {
              req0.mode.expected_rev = c->current_rev;
              HALM_TRY(pack_commit(h, req0));
            }
          }
          return 0;
        });
        if (!r) ++errors;
      }
    });
    // Moves back and forth between the two workspaces (both stripes at once).
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          // The movers work on separate packs but lock the same two workspaces, in both
          // directions, so taking locks in from/to order could deadlock them.
          std::string pack = (t ? "b" : "a") + std::to_string(i % 4);
          auto r = door([&](PacksHandle& h) -> StorageResult<int> {
            for (auto [from, to] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
              PackMoveEnvelopeRequest m;
              m.from_ws_id = from;
              m.from_pack_id = pack;
              m.to_ws_id = to;
              m.to_pack_id = pack;
              m.save_seq = i;
              // Learn the current revision through a conflict answer first.
              m.expected_rev = 0;
              auto o = HALM_TRY(move_in_tx(h, m));
              if (o.kind == PackEnvelopeOutcome::Kind::Conflict) {
                m.expected_rev = o.current_rev;
                HALM_TRY(move_in_tx(h, m));
              }
            }
            return 0;
          });
          if (!r) ++errors;
        }
      });
    }
    // Lease traffic whose frames may name both workspaces.
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        std::string pack = (i % 2 ? "a" : "b") + std::to_string(i % 4);
        auto r = door([&](PacksHandle& h) -> StorageResult<int> {
          // Workspace and pack follow different cycles: i = 2 asks for b2 in a, i = 3 for a3 in b.
          // The release needs the token that the acquire returned.
          auto o = HALM_TRY(lease_acquire(h, {i % 3 ? "a" : "b", pack, "run", "inst", 1, i}));
          if (o.kind == PackLeaseAcquireOutcome::Kind::Held)
            HALM_TRY(lease_release(h, {i % 3 ? "a" : "b", pack, "run", o.fencing_token}));
          return 0;
        });
        if (!r) ++errors;
      }
    });
    for (auto& th : threads) th.join();
  });
  // Joining has no timeout, so it happens inside the async task and the wait is limited here.
  // Returning early would not help: the destructor of a std::async future blocks until its task
  // ends.
  if (work.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "doors did not finish within the limit: lock-order deadlock";
    std::abort();  // threads still block; nothing else can end the run
  }
  EXPECT_EQ(errors.load(), 0);
  auto packs = pool.with_packs([](sql::Db& db) { return load_all_packs(db); });
  ASSERT_TRUE(packs);
  EXPECT_EQ(packs->size(), 8u);  // moves never copy or lose a row
}

TEST(PackDurability, WriterKilledMidCommitLeavesASoundFile) {
  (void)profile_root();
  TempDir dir;
  const fs::path file = dir.path() / "packs.sqlite3";
  {
    // This handle closes at the end of the block, before the fork, because a SQLite connection
    // must not be carried into a child process.
    auto h = open_packs_store(file);
    ASSERT_TRUE(h) << h.error().message();
    PackEnvelopeRequest r;
    r.ws_id = "w";
    r.record = PackEnvelopeRecord{ws_row("w"), std::nullopt};
    ASSERT_TRUE(envelope_in_tx(*h, r));
  }
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    auto h = open_packs_store(file);
    if (!h) ::_exit(3);
    for (std::int64_t n = 0;; ++n) {
      // Each envelope writes ten packs of one generation, all or nothing.
      PackEnvelopeRequest r;
      r.ws_id = "w";
      for (int i = 0; i < 10; ++i) {
        PackEnvelopeItem it;
        it.pack_id = "p" + std::to_string(i);
        // Creation gives revision 1 and each applied envelope adds one, so generation n expects
        // revision n: n = 1 updates revision 1 to 2.
        it.mode = n == 0 ? CommitMode(ModeKind::CreateAbsent, 0) : CommitMode(ModeKind::Update, n);
        it.content = std::string(4096, static_cast<char>('a' + n % 26));
        r.items.push_back(it);
      }
      auto o = envelope_in_tx(*h, r);
      if (!o || o->kind != PackEnvelopeOutcome::Kind::Applied) ::_exit(4);
      if (n == 20) (void)!::write(pipefd[1], "r", 1);
    }
  }
  ::close(pipefd[1]);
  char c = 0;
  // The read blocks until 21 envelopes are in. If the child dies sooner it returns 0, but only
  // because the parent closed its own write end first.
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1) << "writer never got going";
  ::close(pipefd[0]);
  ::usleep(20'000);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An _exit(3) or _exit(4) in the child lands here. The status printed is the raw one, so on
  // Linux exit code 4 shows as 1024.
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << status;

  auto again = open_packs_store(file);
  ASSERT_TRUE(again) << again.error().message();
  ReadScope scope(*again->hooks);
  EXPECT_EQ(again->conn.query_text("PRAGMA integrity_check").value().value_or(""), "ok");
  // Every pack carries the same revision: no envelope landed half way.
  EXPECT_EQ(again->conn.query_i64("SELECT count(DISTINCT revision) FROM packs").value().value_or(-1), 1);
  // The count guards the check above, which would also pass if some of the ten packs were missing.
  EXPECT_EQ(again->conn.query_i64("SELECT count(*) FROM packs").value().value_or(-1), 10);
}

}  // namespace
}  // namespace halm::packs_test
