// The embedding jobs and worker on real stores: claim order, batch sizes,
// retries, the ticks' pauses, the start-up reset, and the mends around
// deleted entities, the fallback embedder and a changed embedder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "search/docs.h"
#include "search/embed_worker.h"
#include "search_test_util.h"
#include "storage/meta.h"

namespace halm::search_test {
namespace {

using namespace std::chrono_literals;
using search::EmbedKind;
using search::EmbedWorker;
using search::IndexerMode;
using storage::Domain;

// Holds real stores, scripted embedders and a hand-driven clock for one test. The worker's
// callbacks capture this object by pointer, so it must outlive the worker and stay where it is; in
// return a test can change live, mode or usage between two ticks and the next call sees the new
// value.
struct Rig {
  test::OpenStores s;
  FakeEmbed fake;
  search::StubEmbed stub;
  search::Embedder* live = &fake;
  std::int64_t now = 1'000;
  IndexerMode mode = IndexerMode::Full;
  std::int64_t usage = 0;
  std::vector<std::chrono::milliseconds> slept;

  Rig() { fake.set_default(axis(1)); }

  search::WorkerEnv env() {
    search::WorkerEnv e;
    e.pool = &s.pool;
    e.embedder = [this]() -> search::Embedder& { return *live; };
    e.now_ms = [this] { return ++now; };
    // Pauses are recorded instead of slept, so a tick that asks for 5000 ms returns at once.
    e.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
    e.mode = [this] { return mode; };
    e.usage_mb = [this](storage::PolicyDomain) { return usage; };
    return e;
  }
  // Runs SQL on the store's file by path, not through the pool. Columns come back joined by | and
  // rows by line breaks, which is why the expected texts look like 11|1|1.
  std::string cli(Domain d, const std::string& sql) { return sqlite_vec_cli(s.file(d), sql); }
  // The SQL must print nothing, so an error message or a stray row fails here. ASSERT_EQ leaves
  // just this helper; the calling test goes on.
  void exec(Domain d, const std::string& sql) { ASSERT_EQ(cli(d, sql), "") << sql; }
  // Adding a chunk also queues its embedding job. The clock is moved first, so a later chunk has a
  // later time and is claimed earlier.
  std::int64_t chunk(const std::string& text, std::int64_t idx) {
    return search::add_chunk(search::NewDocChunk{"doc", idx, text, 0, 0}, ++now, s.pool).value();
  }
  // The keys for docs and emails go into the photos store as well, since the worker's policy is
  // read from there.
  void meta(const std::string& key, const std::string& value) {
    ASSERT_TRUE(storage::meta_set(s.pool, "photos", key, value));
  }
};

TEST(EmbedJobs, NewestFirstInBatchesOfTheMode) {
  Rig r;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 11; ++i) ids.push_back(r.chunk(fmt::format("chunk {}", i), i));
  EmbedWorker w(r.env());
  auto first = w.embed_pass(EmbedKind::DocChunk, 10);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 10u);
  // The ten newest were embedded, newest first; the oldest waits for the next pass.
  auto seen = r.fake.seen();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen.front(), "chunk 10");
  EXPECT_EQ(seen.back(), "chunk 1");
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT entity_id FROM embed_jobs WHERE status = 'pending'"), std::to_string(ids[0]));
  EXPECT_EQ(*w.embed_pass(EmbedKind::DocChunk, 10), 1u);
  EXPECT_EQ(*w.embed_pass(EmbedKind::DocChunk, 10), 0u);
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT count(*), min(attempts), max(attempts) FROM embed_jobs WHERE status = 'done' "
                                "AND model_id = (SELECT id FROM embed_model WHERE name = 'fake-embed')"),
            "11|1|1");
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT count(*) FROM doc_vec"), "11");
  // The stored vector is the embedder's, as little-endian floats.
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT vec_to_json(embedding) = vec_to_json(vec_f32('" +
                                    [] {
                                      // Both sides go through vec_to_json, so the comparison does
                                      // not hang on how this text writes a float. One row is
                                      // enough, as every chunk got the default vector.
                                      std::string j = "[";
                                      auto v = axis(1);
                                      for (std::size_t i = 0; i < v.size(); ++i) j += (i ? "," : "") + fmt::format("{}", v[i]);
                                      return j + "]";
                                    }() + "')) FROM doc_vec LIMIT 1"),
            "1");
}

TEST(EmbedJobs, ThreeFailedAttemptsEndFailed) {
  Rig r;
  r.chunk("text", 0);
  r.fake.fail_with("model broke");
  EmbedWorker w(r.env());
  LogTail log;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // A failing embedder does not fail the pass: it returns 0 embedded and the error is kept on
    // the job.
    EXPECT_EQ(*w.embed_pass(EmbedKind::DocChunk, 10), 0u);
    const char* want = attempt < 3 ? "pending" : "failed";
    EXPECT_EQ(r.cli(Domain::Docs, "SELECT status, attempts, last_error FROM embed_jobs"),
              fmt::format("{}|{}|migration 0 failed: embed: model: model broke", want, attempt));
  }
  EXPECT_EQ(*w.embed_pass(EmbedKind::DocChunk, 10), 0u);  // 'failed' is never claimed again
  // Four passes but three calls: the last pass found no job to claim and left the embedder alone.
  EXPECT_EQ(r.fake.calls(), 3);
  EXPECT_EQ(log.with("[halm:embed] doc_chunk job 1 failed: migration 0 failed: embed: model: model broke").size(), 3u);
}

TEST(EmbedJobs, InputsPerKind) {
  Rig r;
  const auto plain = r.chunk("plain", 0);
  const auto blurred = r.chunk("body", 1);
  const auto empty_blurb = r.chunk("only text", 2);
  ASSERT_TRUE(search::set_context_blurb("doc", 1, "Context.", r.s.pool));
  // An empty blurb counts as none: chunk 2 is embedded as its bare text, without leading line
  // breaks.
  ASSERT_TRUE(search::set_context_blurb("doc", 2, "", r.s.pool));
  (void)plain;
  (void)blurred;
  (void)empty_blurb;
  EmbedWorker w(r.env());
  ASSERT_EQ(*w.embed_pass(EmbedKind::DocChunk, 10), 3u);
  auto seen = r.fake.seen();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Context.\n\nbody", "only text", "plain"}));

  r.exec(Domain::Mail,
         "INSERT INTO emails (id, account_id, folder, uid, subject, snippet, added_at) VALUES "
         "(1, 'a', 'INBOX', 1, NULL, NULL, 0), (2, 'a', 'INBOX', 2, 'Hi', 'there', 0);"
         "INSERT INTO embed_jobs (entity_kind, entity_id, model_id, status, queued_at) VALUES "
         "('email', 1, 0, 'pending', 1), ('email', 2, 0, 'pending', 2)");
  ASSERT_EQ(*w.embed_pass(EmbedKind::Email, 10), 2u);
  seen = r.fake.seen();
  // Email 2 was queued later and comes first. Subject and snippet are joined by a space with NULL
  // read as empty, so email 1 becomes a single space and still gets a vector.
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"Hi there", " "}));
  EXPECT_EQ(r.cli(Domain::Mail, "SELECT count(*) FROM email_vec"), "2");
}

TEST(EmbedJobs, GoneEntitiesCloseTheirJobsWithoutAVector) {
  Rig r;
  r.exec(Domain::Docs,
         "INSERT INTO embed_jobs (entity_kind, entity_id, model_id, status, queued_at) VALUES "
         "('doc_chunk', 77, 0, 'pending', 1)");
  EmbedWorker w(r.env());
  EXPECT_EQ(*w.embed_pass(EmbedKind::DocChunk, 10), 0u);
  // The job ends as done, not failed, with the reason in last_error, so a later pass does not
  // claim it as pending. The claim has already counted an attempt.
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT status, last_error, attempts FROM embed_jobs"),
            "done|doc_chunk deleted before embed|1");
  EXPECT_EQ(r.fake.calls(), 0);

  // Deleted while its vector was being computed: the trigger took the job, and
  // the vector must not stay behind either.
  const auto id = r.chunk("soon gone", 0);
  // Claim and store are called one by one here, because the deletion has to fall between them.
  auto jobs = search::claim_embed_jobs(EmbedKind::DocChunk, 10, 5, r.s.pool).value();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(search::soft_delete_doc("doc", 6, r.s.pool).value(), 1u);
  auto stored = search::store_embedding(EmbedKind::DocChunk, jobs[0], search::vector_blob(axis(2)), 1, 7, r.s.pool);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT count(*) FROM doc_vec WHERE rowid = " + std::to_string(id)), "0");
}

TEST(EmbedJobs, AWrongWidthVectorTakesTheFailurePath) {
  Rig r;
  r.exec(Domain::Photos,
         "INSERT INTO photos (id, watched_dir, relpath, abspath, mtime, size_bytes, added_at) VALUES "
         "(1, '/w', 'a.jpg', '/w/a.jpg', 0, 1, 0);"
         "INSERT INTO embed_jobs (entity_kind, entity_id, model_id, status, queued_at) VALUES ('photo', 1, 0, 'pending', 1)");
  EmbedWorker w(r.env());
  EXPECT_EQ(*w.embed_pass(EmbedKind::Photo, 10), 0u);  // 384 values do not fit photo_vec
  auto row = r.cli(Domain::Photos, "SELECT status, attempts, last_error FROM embed_jobs");
  // The width is refused by the database when the vector is stored, so the embedder's success
  // still ends as a counted attempt. The rest of the message is SQLite's, so just its start is
  // checked.
  EXPECT_TRUE(row.starts_with("pending|1|sqlite: ")) << row;
  EXPECT_EQ(r.fake.seen(), std::vector<std::string>{"/w/a.jpg"});
  r.fake.set("/w/a.jpg", axis(3, 0, 0.0f, 512));
  EXPECT_EQ(*w.embed_pass(EmbedKind::Photo, 10), 1u);
  EXPECT_EQ(r.cli(Domain::Photos, "SELECT count(*) FROM photo_vec"), "1");
}

TEST(EmbedJobs, PhotosFailOnceUnderTheFallbackAndComeBackForTheModel) {
  Rig r;
  r.exec(Domain::Photos,
         "INSERT INTO photos (id, watched_dir, relpath, abspath, mtime, size_bytes, added_at) VALUES "
         "(1, '/w', 'a.jpg', '/nonexistent/a.jpg', 0, 1, 0);"
         "INSERT INTO embed_jobs (entity_kind, entity_id, model_id, status, queued_at) VALUES ('photo', 1, 0, 'pending', 1)");
  r.exec(Domain::Photos,
         "INSERT INTO photos (id, watched_dir, relpath, abspath, mtime, size_bytes, added_at) VALUES "
         "(2, '/w', 'b.jpg', '/nonexistent/b.jpg', 0, 1, 0);"
         "INSERT INTO embed_jobs (entity_kind, entity_id, model_id, status, queued_at) VALUES ('photo', 2, 0, 'pending', 2)");
  r.live = &r.stub;
  EmbedWorker w(r.env());
  LogTail log;
  EXPECT_EQ(*w.embed_pass(EmbedKind::Photo, 10), 0u);
  // A refusal by the fallback fails the photo at its first attempt, without the three tries a
  // model error gets.
  EXPECT_EQ(r.cli(Domain::Photos, "SELECT status, attempts, last_error FROM embed_jobs ORDER BY id"),
            std::string("failed|1|") + search::kStubPhotoRefusal + "\nfailed|1|" + search::kStubPhotoRefusal);
  EXPECT_EQ(log.with("[halm:embed] photo job").size(), 1u);  // one line says it for all

  // A later run with the real model: the refused photo is queued again.
  r.live = &r.fake;
  r.fake.set("/nonexistent/a.jpg", axis(4, 0, 0.0f, 512));
  r.fake.set("/nonexistent/b.jpg", axis(5, 0, 0.0f, 512));
  EmbedWorker later(r.env());
  later.start();
  r.meta("policy.indexing.docs", "0");
  r.meta("policy.indexing.emails", "0");
  EXPECT_EQ(later.tick(), 100ms);  // photo: embedded
  // Attempts read 1, not 2: queueing the photo again sets the count back to 0 before the new claim
  // adds one.
  EXPECT_EQ(r.cli(Domain::Photos, "SELECT status, attempts FROM embed_jobs ORDER BY id"), "done|1\ndone|1");
}

TEST(EmbedJobs, VectorsOfAnotherEmbedderAreRedone) {
  Rig r;
  r.chunk("made by the fallback", 0);
  r.live = &r.stub;
  {
    EmbedWorker w(r.env());
    ASSERT_EQ(*w.embed_pass(EmbedKind::DocChunk, 10), 1u);
  }
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT j.status, m.name FROM embed_jobs j JOIN embed_model m ON m.id = j.model_id"),
            "done|stub-hash-512");
  // Same embedder again: nothing to redo.
  {
    EmbedWorker w(r.env());
    w.tick();  // photo
    EXPECT_EQ(w.tick(), 3000ms);  // doc_chunk: nothing pending
  }
  r.live = &r.fake;
  EmbedWorker w(r.env());
  w.tick();                     // photo
  // The done job names stub-hash-512 while the live embedder is now fake-embed, so the chunk is
  // embedded again.
  EXPECT_EQ(w.tick(), 100ms);   // doc_chunk: re-queued and embedded again
  EXPECT_EQ(r.fake.seen(), std::vector<std::string>{"made by the fallback"});
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT j.status, m.name FROM embed_jobs j JOIN embed_model m ON m.id = j.model_id"),
            "done|fake-embed");
}

TEST(EmbedWorker, RunningJobsOfACrashedRunArePendingAgain) {
  Rig r;
  r.chunk("a", 0);
  // Claiming without storing leaves the job running, as a crash in mid-batch would.
  ASSERT_EQ(search::claim_embed_jobs(EmbedKind::DocChunk, 10, 5, r.s.pool).value().size(), 1u);
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT status FROM embed_jobs"), "running");
  EmbedWorker w(r.env());
  LogTail log;
  w.start();
  // The reset changes the status and leaves the count: the interrupted attempt stays counted.
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT status, attempts FROM embed_jobs"), "pending|1");
  EXPECT_EQ(log.with("[halm:embed] doc_chunk 1 job(s) left running by an earlier run are pending again").size(), 1u);
}

TEST(EmbedWorker, TicksVisitTheKindsInTurnAndPauseByTheRules) {
  Rig r;
  auto& rec = recorder();
  // The recorder is shared by the whole process, so counters are compared with their value before.
  const auto processed_before = rec.counter("embed.processed.doc_chunk");
  EmbedWorker w(r.env());
  // photo, doc_chunk, email: nothing queued anywhere.
  EXPECT_EQ(w.tick(), 3000ms);
  EXPECT_EQ(rec.gauge("embed.queue_depth.photo"), 0.0);
  r.chunk("x", 0);
  r.chunk("y", 1);
  EXPECT_EQ(w.tick(), 100ms);  // doc_chunk at Full
  EXPECT_EQ(rec.counter("embed.processed.doc_chunk") - processed_before, 2u);
  // Both chunks are done by now, yet the gauge reads 2: the depth is taken before the batch is
  // worked off.
  EXPECT_EQ(rec.gauge("embed.queue_depth.doc_chunk"), 2.0);
  EXPECT_GE(rec.samples("embed.duration_ms.doc_chunk"), 2);
  EXPECT_EQ(w.tick(), 3000ms);  // email

  r.chunk("z", 2);
  r.chunk("w", 3);
  r.mode = IndexerMode::Throttled;
  w.tick();                    // photo
  EXPECT_EQ(w.tick(), 800ms);  // one job per batch
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT count(*) FROM embed_jobs WHERE status = 'pending'"), "1");
  w.tick();
  r.mode = IndexerMode::Paused;
  // Three paused ticks leave the turn at photo for the next tick, whether or not a paused tick
  // moves it on.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.tick(), 5000ms);
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT count(*) FROM embed_jobs WHERE status = 'pending'"), "1");

  r.mode = IndexerMode::Full;
  r.meta("policy.indexing.docs", "off");
  // Each round is photo, doc_chunk, email, so the single ticks around a check step over the other
  // two kinds.
  w.tick();
  EXPECT_EQ(w.tick(), 1000ms);  // switch off
  w.tick();
  r.meta("policy.indexing.docs", "yes");
  r.meta("policy.cap.docs_mb", "0");
  w.tick();
  EXPECT_EQ(w.tick(), 1000ms);  // over the cap (0 >= 0)
  w.tick();
  r.meta("policy.cap.docs_mb", "junk");  // unreadable: the default cap of 2048 MB
  // Usage equal to the cap already stops the work: 2048 blocks, and 2047 below lets the waiting
  // chunk through.
  r.usage = 2048;
  w.tick();
  EXPECT_EQ(w.tick(), 1000ms);
  w.tick();
  r.usage = 2047;
  w.tick();
  EXPECT_EQ(w.tick(), 100ms);
  // Each tick sleeps once, paused or not, for the time it returns: twenty ticks, twenty entries.
  EXPECT_EQ(r.slept.size(), 20u);
  EXPECT_EQ(r.slept.back(), 100ms);
}

TEST(EmbedWorker, AllSwitchesOffTouchesNoJob) {
  Rig r;
  r.chunk("x", 0);
  for (const char* k : {"policy.indexing.photos", "policy.indexing.docs", "policy.indexing.emails"}) r.meta(k, "false");
  EmbedWorker w(r.env());
  // Six ticks are two full rounds of the three kinds; attempts 0 below shows that no claim was
  // made.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(w.tick(), 1000ms);
  EXPECT_EQ(r.cli(Domain::Docs, "SELECT status, attempts FROM embed_jobs"), "pending|0");
}

TEST(EmbedWorker, AFailedClaimIsLoggedAndWaitedOut) {
  storage::StorePool empty;
  Rig r;
  auto env = r.env();
  // The worker gets a pool with no stores while the rest of the environment stays the rig's, so
  // claiming fails before an embedder is needed.
  env.pool = &empty;
  EmbedWorker w(env);
  LogTail log;
  EXPECT_EQ(w.tick(), 3000ms);
  EXPECT_EQ(log.with("[halm:embed] full photo batch failed: not initialised — call init_storage() first").size(), 1u);
}

TEST(EmbedJobServices, CountsAndTheLiveMailJob) {
  Rig r;
  // Entity 5 has a finished and a running job, 6 a failed one, 7 a pending one. Live means pending
  // or running, so 5 gives job 2, 7 gives job 4 and 6 gives nothing.
  r.exec(Domain::Mail,
         "INSERT INTO embed_jobs (id, entity_kind, entity_id, model_id, status, queued_at) VALUES "
         "(1, 'email', 5, 0, 'done', 1), (2, 'email', 5, 0, 'running', 2), (3, 'email', 6, 0, 'failed', 3),"
         "(4, 'email', 7, 0, 'pending', 4)");
  ASSERT_TRUE(r.s.pool.with_conn(Domain::Mail, [&](sql::Db& db) -> storage::StorageResult<void> {
    // EXPECT is used in here because ASSERT returns void, which this lambda's result type does not
    // allow.
    EXPECT_EQ(search::count_running_embed_jobs(db).value(), 1);
    EXPECT_EQ(search::count_failed_embed_jobs(db).value(), 1);
    EXPECT_EQ(search::find_live_email_embed_job(db, 5).value(), 2);
    EXPECT_EQ(search::find_live_email_embed_job(db, 7).value(), 4);
    auto none = search::find_live_email_embed_job(db, 6);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.error().code, SQLITE_NOTFOUND);
    EXPECT_EQ(none.error().message, "Query returned no rows");
    return {};
  }));
}

}  // namespace
}  // namespace halm::search_test
