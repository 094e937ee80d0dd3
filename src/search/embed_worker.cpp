/*
 * Moves embedding jobs from pending to running to done or failed, and keeps the vector tables in
 * step with them. Each turn of the worker takes the next kind, passes the policy, size and mode
 * gates, claims a batch in one transaction, runs the embedder outside any store call, then stores
 * each vector in its own transaction. Rows can change between claim and store, so storing tests
 * that the job row still exists. Attempts are counted at the claim; the failure path only reads
 * them. start() must precede the first tick, because a claim sees 'pending' rows alone.
 */
#include "search/embed_worker.h"

#include <fmt/format.h>

#include <thread>

#include "app/hostlog.h"
#include "common/clock.h"
#include "common/metrics.h"
#include "common/threads.h"
#include "search/docs.h"
#include "storage/init.h"

namespace halm::search {

namespace {

using storage::Domain;
using storage::StorageError;
using storage::StorageResult;
using namespace std::chrono_literals;

// Indexed by the enumerator's value, so the rows must stay in the order of EmbedKind: Photo 0,
// DocChunk 1, Email 2. A swapped pair would send one kind's jobs to the other's store and vector
// table.
const EmbedKindInfo kInfo[3] = {
    {"photo", Domain::Photos, "photo_vec", storage::PolicyDomain::Photos},
    {"doc_chunk", Domain::Docs, "doc_vec", storage::PolicyDomain::Docs},
    {"email", Domain::Mail, "email_vec", storage::PolicyDomain::Emails},
};

// Statements that name a kind's vector table; the names are our own constants.
struct VecSql {
  std::string del, ins;
};
// SQL cannot bind a table name as a parameter, so the texts are put together here, once, on the
// first call. The returned reference stays valid because the array is static.
const VecSql& vec_sql(EmbedKind k) {
  static const std::array<VecSql, 3> sql = [] {
    std::array<VecSql, 3> out;
    for (std::size_t i = 0; i < 3; ++i) {
      out[i].del = std::string("DELETE FROM ") + kInfo[i].vec_table + " WHERE rowid = ?1";
      out[i].ins = std::string("INSERT INTO ") + kInfo[i].vec_table + "(rowid, embedding) VALUES (?1, ?2)";
    }
    return out;
  }();
  return sql[static_cast<std::size_t>(k)];
}

// Newest first, with the higher id winning when two jobs share a queued_at. Fresh items therefore
// go ahead of an old backlog.
constexpr std::string_view kClaimIds =
    "SELECT id FROM embed_jobs WHERE entity_kind = ?1 AND status = 'pending' ORDER BY queued_at DESC, id DESC LIMIT ?2";
// The attempt is counted before the work starts, so a job interrupted by the end of the process
// has used one up as well.
constexpr std::string_view kMarkRunning =
    "UPDATE embed_jobs SET status = 'running', started_at = ?1, attempts = attempts + 1 WHERE id = ?2";
constexpr std::string_view kEntityOfJob = "SELECT entity_id FROM embed_jobs WHERE id = ?1";
constexpr std::string_view kPhotoInput = "SELECT abspath FROM photos WHERE id = ?1 AND deleted_at IS NULL";
// Puts the blurb and a blank line before the chunk's text, so both shape the vector. A NULL or
// empty blurb leaves the text alone, without leading line feeds.
constexpr std::string_view kChunkInput =
    "SELECT CASE\n"
    "WHEN context_blurb IS NOT NULL AND context_blurb != ''\n"
    "THEN context_blurb || '\n\n' || text\n"
    "ELSE text\n"
    "END\n"
    "FROM doc_chunks WHERE id = ?1 AND deleted_at IS NULL";
// In SQL, NULL joined to anything is NULL, so COALESCE keeps a mail that lacks only its subject. A
// live mail with neither part gives a single space, which still counts as input.
constexpr std::string_view kEmailInput =
    "SELECT COALESCE(subject, '') || ' ' || COALESCE(snippet, '')\n"
    "FROM emails WHERE id = ?1 AND deleted_at IS NULL";
constexpr std::string_view kCloseGone = "UPDATE embed_jobs SET status = 'done', finished_at = ?1, last_error = ?2 WHERE id = ?3";
constexpr std::string_view kCloseDone = "UPDATE embed_jobs SET status = 'done', finished_at = ?1, model_id = ?2 WHERE id = ?3";
constexpr std::string_view kAttempts = "SELECT attempts, status FROM embed_jobs WHERE id = ?1";
constexpr std::string_view kRecordFailure =
    "UPDATE embed_jobs SET status = ?1, last_error = ?2, finished_at = ?3 WHERE id = ?4";
constexpr std::string_view kResetRunning =
    "UPDATE embed_jobs SET status = 'pending' WHERE entity_kind = ?1 AND status = 'running'";
// A cheap question asked before the requeue: is there any row that kRequeueForeign might take? It
// does not compare model names, so a yes can still end with nothing requeued.
constexpr std::string_view kAnyFinished =
    "SELECT EXISTS(SELECT 1 FROM embed_jobs WHERE entity_kind = ?1 AND ((status = 'done' AND model_id != 0) OR "
    "(status = 'failed' AND last_error = ?2)))";
// Models are compared by name through embed_model. If the live name has no row there yet, the
// subquery is empty and NOT IN holds for each finished job with a non-zero model_id, so all of
// those are redone. Setting attempts to 0 gives them the full number of tries again. Old vectors
// stay in place until store_embedding replaces them.
constexpr std::string_view kRequeueForeign =
    "UPDATE embed_jobs SET status = 'pending', attempts = 0, last_error = NULL, started_at = NULL, finished_at = NULL\n"
    "WHERE entity_kind = ?1 AND ((status = 'done' AND model_id != 0\n"
    "  AND model_id NOT IN (SELECT id FROM embed_model WHERE name = ?2))\n"
    "  OR (status = 'failed' AND last_error = ?3))";

// Compared with the count after the claim has raised it: failures at attempts 1 and 2 go back to
// pending, the one at 3 is final.
constexpr int kMaxAttempts = 3;

std::string_view input_sql(EmbedKind k) {
  switch (k) {
    case EmbedKind::Photo: return kPhotoInput;
    case EmbedKind::DocChunk: return kChunkInput;
    case EmbedKind::Email: return kEmailInput;
  }
  return kChunkInput;
}

// Error converter for with_transaction; the text argument is ignored and only the SQLite error is
// kept.
StorageError sqlite_error(std::string_view, const sql::Error& e) { return StorageError(e); }

}  // namespace

const EmbedKindInfo& embed_kind_info(EmbedKind k) { return kInfo[static_cast<std::size_t>(k)]; }

// ---- services on a held connection

sql::Result<std::int64_t> count_running_embed_jobs(sql::Db& db) {
  auto n = HALM_TRY(db.query_i64("SELECT COUNT(*) FROM embed_jobs WHERE status = 'running'"));
  return n.value_or(0);
}

sql::Result<std::int64_t> count_failed_embed_jobs(sql::Db& db) {
  auto n = HALM_TRY(db.query_i64("SELECT COUNT(*) FROM embed_jobs WHERE status = 'failed'"));
  return n.value_or(0);
}

sql::Result<std::int64_t> find_live_email_embed_job(sql::Db& db, std::int64_t email_id) {
  auto id = HALM_TRY(db.query_i64(
      "SELECT id FROM embed_jobs WHERE entity_kind = 'email' AND entity_id = ?1 AND status IN ('pending', 'running')",
      email_id));
  // A missing row becomes an error rather than an empty value, so a caller has to tell
  // SQLITE_NOTFOUND from a real database failure.
  if (!id) return std::unexpected(sql::Error{SQLITE_NOTFOUND, "", kNoRowsText});
  return *id;
}

// ---- queue operations

StorageResult<std::vector<EmbedJob>> claim_embed_jobs(EmbedKind kind, std::uint32_t batch, std::int64_t now_ms,
                                                      storage::StorePool& p) {
  const auto& info = embed_kind_info(kind);
  return p.with_conn(info.store, [&](sql::Db& db) -> StorageResult<std::vector<EmbedJob>> {
    // Picking and marking share one transaction, so a failure midway does not leave part of a
    // batch marked running. DEFERRED takes the write lock only at the first UPDATE, so polling an
    // empty queue does not hold up writers.
    return sql::with_transaction(
        db,
        [&]() -> StorageResult<std::vector<EmbedJob>> {
          // The ids are read out completely and the statement is closed before any UPDATE, because
          // the loop below changes the status column this SELECT filters on.
          std::vector<std::int64_t> ids;
          {
            auto st = HALM_TRY(db.prepare(kClaimIds));
            HALM_TRY_VOID(st.bind_all(std::string_view(info.text), static_cast<std::int64_t>(batch)));
            for (;;) {
              if (!HALM_TRY(st.step())) break;
              ids.push_back(HALM_TRY(st.col_i64(0)));
            }
          }
          std::vector<EmbedJob> jobs;
          for (std::int64_t id : ids) {
            HALM_TRY_VOID(db.execute(kMarkRunning, now_ms, id));
            auto entity = HALM_TRY(db.query_i64(kEntityOfJob, id));
            if (!entity) return std::unexpected(StorageError(sql::Error{SQLITE_NOTFOUND, "", kNoRowsText}));
            // The error is not passed on, so one unreadable input costs its own job and not the
            // whole batch. Only a missing value closes the job; an empty string is still handed
            // out for embedding.
            auto input = db.query_text(input_sql(kind), *entity);
            if (!input || !*input) {
              // Gone, soft-deleted, NULL or unreadable: nothing to embed.
              HALM_TRY_VOID(
                  db.execute(kCloseGone, now_ms, std::string(info.text) + " deleted before embed", id));
              // Closed jobs are not made up for: with a batch of 10 of which 3 are gone, 7 come
              // back. The result can be empty although jobs were pending.
              continue;
            }
            EmbedJob job;
            job.input_kind = kind == EmbedKind::Photo ? EmbedJob::Input::ImagePath : EmbedJob::Input::Text;
            job.input = std::move(**input);
            job.job_id = id;
            job.entity_id = *entity;
            jobs.push_back(std::move(job));
          }
          return jobs;
        },
        sqlite_error, "BEGIN DEFERRED");
  });
}

StorageResult<bool> store_embedding(EmbedKind kind, const EmbedJob& job, std::string_view vector_bytes,
                                    std::int64_t model_id, std::int64_t now_ms, storage::StorePool& p) {
  const auto& info = embed_kind_info(kind);
  const auto& vs = vec_sql(kind);
  // An empty error means "the job row is gone": roll back without a failure.
  using Step = std::expected<bool, std::optional<StorageError>>;
  // Two layers of result: the outer one fails when the store call itself does, the inner Step
  // carries the outcome of the transaction.
  auto r = p.with_conn(info.store, [&](sql::Db& db) -> StorageResult<Step> {
    return sql::with_transaction(
        db,
        [&]() -> Step {
          // The old vector goes first, since the insert uses the entity id as rowid and would
          // collide with it when an entity is embedded again. Both statements and the closing of
          // the job stand or fall together.
          if (auto d = db.execute(vs.del, job.entity_id); !d) return std::unexpected(StorageError(d.error()));
          if (auto i = db.execute(vs.ins, job.entity_id, sql::Blob{vector_bytes}); !i)
            return std::unexpected(StorageError(i.error()));
          auto u = db.execute(kCloseDone, now_ms, model_id, job.job_id);
          if (!u) return std::unexpected(StorageError(u.error()));
          // The entity was deleted while its vector was computed (its trigger
          // took the job): keep no orphan vector.
          if (*u == 0) return std::unexpected(std::nullopt);
          return true;
        },
        [](std::string_view, const sql::Error& e) -> std::optional<StorageError> { return StorageError(e); },
        "BEGIN DEFERRED");
  });
  if (!r) return std::unexpected(r.error());
  // Tests whether the Step holds a value, not the bool inside it; the success path returns only
  // true.
  if (*r) return true;
  if (!r->error()) return false;
  return std::unexpected(*r->error());
}

// Expects a job that was claimed, as the claim is what raised its attempts. queued_at is left
// alone, so a job going back to pending keeps its place in the order.
StorageResult<void> record_embed_failure(EmbedKind kind, std::int64_t job_id, std::string_view error,
                                         std::int64_t now_ms, storage::StorePool& p) {
  return p.with_conn(embed_kind_info(kind).store, [&](sql::Db& db) -> StorageResult<void> {
    std::string status = "pending";
    // If the count cannot be read, the status stays 'pending' and the job is tried again.
    if (auto attempts = db.query_i64(kAttempts, job_id); attempts && *attempts && **attempts >= kMaxAttempts)
      status = "failed";
    HALM_TRY_VOID(db.execute(kRecordFailure, status, error, now_ms, job_id));
    return {};
  });
}

// Takes every 'running' row of the kind without asking who claimed it, so it must not run while a
// worker is busy on the same store: that worker's jobs would be claimed and embedded a second
// time.
StorageResult<std::int64_t> reset_running_embed_jobs(EmbedKind kind, storage::StorePool& p) {
  return p.with_conn(embed_kind_info(kind).store, [&](sql::Db& db) -> StorageResult<std::int64_t> {
    return db.execute(kResetRunning, std::string_view(embed_kind_info(kind).text));
  });
}

StorageResult<std::int64_t> requeue_foreign_embed_jobs(EmbedKind kind, const Embedder& live, storage::StorePool& p) {
  const std::string name = live.name();
  return p.with_conn(embed_kind_info(kind).store, [&](sql::Db& db) -> StorageResult<std::int64_t> {
    return 
        db.execute(kRequeueForeign, std::string_view(embed_kind_info(kind).text), name, std::string_view(kStubPhotoRefusal));
  });
}

// ---- the worker

WorkerEnv default_worker_env() {
  WorkerEnv env;
  // Wrapped in a function so that the embedder is not created here but when the worker first asks
  // for it, on the worker's own thread. The pool keeps the default from WorkerEnv.
  env.embedder = []() -> Embedder& { return search::embedder(); };
  env.now_ms = [] { return clock::now_ms(); };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.mode = [] { return current_indexer_mode(); };
  env.usage_mb = [](storage::PolicyDomain d) { return storage::domain_usage_mb(d); };
  return env;
}

void EmbedWorker::start() {
  for (EmbedKind k : kEmbedKinds) {
    // A store that fails here is passed over, so the other kinds still get their reset.
    auto n = reset_running_embed_jobs(k, *env_.pool);
    if (n && *n > 0)
      hostlog::line(fmt::format("[halm:embed] {} {} job(s) left running by an earlier run are pending again",
                                embed_kind_info(k).text, *n));
  }
}

// Returns the number of vectors stored, so 0 covers an empty queue as well as a batch in which
// each job failed or lost its entity. A failing job does not stop the ones after it.
StorageResult<std::uint64_t> EmbedWorker::embed_pass(EmbedKind kind, std::uint32_t batch) {
  const auto& info = embed_kind_info(kind);
  const std::string kind_text = info.text;
  auto jobs = HALM_TRY(claim_embed_jobs(kind, batch, env_.now_ms(), *env_.pool));
  // Reports the jobs claimed in this pass, at most `batch`, and not the full length of the queue.
  metrics::gauge("embed.queue_depth." + kind_text, static_cast<double>(jobs.size()));
  if (jobs.empty()) return 0;

  Embedder& e = env_.embedder();
  // With `final` set, the job goes straight to 'failed' whatever its attempts; otherwise
  // record_embed_failure decides between another try and giving up.
  auto fail = [&](const EmbedJob& job, const std::string& text, bool final) {
    metrics::counter("embed.failed." + kind_text, 1);
    // A library of photos refused under the fallback would fill the log with
    // one identical line each: the first says it for all.
    if (!final || !stub_photo_logged_)
      hostlog::line("[halm:embed] " + kind_text + " job " + std::to_string(job.job_id) + " failed: " + text +
                    (final ? " (later photo jobs fail the same way without a line)" : ""));
    if (final) {
      stub_photo_logged_ = true;
      // Retrying cannot help: fail at once, without reading the file again.
      (void)env_.pool->with_conn(info.store, [&](sql::Db& db) -> StorageResult<void> {
        HALM_TRY_VOID(db.execute(kRecordFailure, "failed", text, env_.now_ms(), job.job_id));
        return {};
      });
    } else {
      (void)record_embed_failure(kind, job.job_id, text, env_.now_ms(), *env_.pool);
    }
  };
  // Comes before the model row is looked up, so a refused photo batch does not register the
  // fallback as a model in the photos store. The refusal text is stored as last_error, and the
  // requeue later finds these jobs by that exact text.
  if (kind == EmbedKind::Photo && is_stub(e)) {
    for (const auto& job : jobs) fail(job, kStubPhotoRefusal, true);
    return 0;
  }

  const std::string name = e.name();
  auto model_id = HALM_TRY(env_.pool->with_conn(info.store, [&](sql::Db& db) -> StorageResult<std::int64_t> {
    return ensure_embed_model_row(db, name);
  }));

  std::uint64_t stored = 0;
  for (const auto& job : jobs) {
    const auto started = std::chrono::steady_clock::now();
    // Runs between store calls, so a slow model does not keep the store's connection. In that gap
    // the entity may be deleted, which store_embedding then reports as false.
    EmbedResult v = job.input_kind == EmbedJob::Input::Text ? e.embed(job.input) : e.embed_image(job.input);
    if (!v) {
      fail(job, StorageError::internal("embed: " + v.error().message()).message(), false);
      continue;
    }
    auto s = store_embedding(kind, job, vector_blob(*v), model_id, env_.now_ms(), *env_.pool);
    if (!s) {
      fail(job, s.error().message(), false);
      continue;
    }
    if (!*s) continue;  // the entity went away meanwhile
    metrics::counter("embed.processed." + kind_text, 1);
    // Covers the embedding and the write of the vector, for stored jobs only.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    metrics::histogram("embed.duration_ms." + kind_text, static_cast<double>(ms.count()));
    ++stored;
  }
  return stored;
}

// Answers how long to wait after this turn. The gates come before any claim, so a kind that is
// switched off, full or paused uses up no attempts.
std::chrono::milliseconds EmbedWorker::tick_kind(EmbedKind kind) {
  const auto& info = embed_kind_info(kind);
  const auto& policy = storage::policy_info(info.policy);
  if (!storage::policy_indexing_enabled(info.policy, *env_.pool)) return 1000ms;
  const std::int64_t usage = env_.usage_mb(info.policy);
  const std::int64_t cap = storage::policy_cap_mb(policy.cap_key, *env_.pool).value_or(policy.default_cap_mb);
  // Reaching the cap already stops the kind: with a cap of 500 MB, a usage of 500 waits and 499
  // still runs a batch.
  if (usage >= cap) return 1000ms;
  const IndexerMode mode = env_.mode();
  if (mode == IndexerMode::Paused) return 5000ms;

  // Done once per kind in the life of the worker, and only after the gates have let the kind
  // through.
  auto& checked = foreign_checked_[static_cast<std::size_t>(kind)];
  if (!checked) {
    // Vectors of another embedder (hash vectors written before the model was
    // installed) are redone once the live embedder is a real model.
    auto any = env_.pool->with_conn(info.store, [&](sql::Db& db) -> StorageResult<bool> {
      auto v = HALM_TRY(db.query_i64(kAnyFinished, std::string_view(info.text), std::string_view(kStubPhotoRefusal)));
      return v.value_or(0) != 0;
    });
    if (any) {
      // Set once the question was answered, even with no; a failed query leaves it unset and is
      // asked again on the kind's next turn.
      checked = true;
      // The order matters: without finished jobs the embedder is not asked for, so this check
      // alone does not load a model.
      if (*any && !is_stub(env_.embedder())) {
        auto n = requeue_foreign_embed_jobs(kind, env_.embedder(), *env_.pool);
        if (n && *n > 0)
          hostlog::line(fmt::format("[halm:embed] {} {} job(s) made by another embedder queued again for {}", info.text,
                                    *n, env_.embedder().name()));
      }
    }
  }

  const bool throttled = mode == IndexerMode::Throttled;
  auto n = embed_pass(kind, throttled ? 1 : 10);
  if (!n) {
    hostlog::line(std::string(throttled ? "[halm:embed] throttled " : "[halm:embed] full ") + info.text +
                  " batch failed: " + n.error().log_text());
    return 3000ms;
  }
  // The pause is short while vectors are being stored and long when nothing was. With only photos
  // waiting and all kinds enabled, a full-speed round of three turns pauses 100 + 3000 + 3000 =
  // 6100 ms for up to 10 photos; throttled it is 6800 ms for one.
  if (*n > 0) return throttled ? 800ms : 100ms;
  return 3000ms;
}

std::chrono::milliseconds EmbedWorker::tick() {
  const EmbedKind kind = kEmbedKinds[position_];
  // Moves on before the work, so each kind gets one turn in three however the turn ends, and a
  // long photo queue cannot starve mail or documents.
  position_ = (position_ + 1) % kEmbedKinds.size();
  const auto pause = tick_kind(kind);
  env_.sleep(pause);
  return pause;
}

void EmbedWorker::run() {
  start();
  for (;;) tick();
}

void spawn_embed_worker() {
  try {
    // The worker is built inside the new thread and lives as long as its endless loop, so its
    // members are used by that thread alone and need no lock.
    spawn_named("halm-embed-worker", [] { EmbedWorker(default_worker_env()).run(); });
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn embed worker");
  }
}

namespace {
// Exists for its side effect: the starter is registered during static initialisation, while the
// thread itself begins only when the starter is called.
const bool kRegistered = [] {
  storage::add_worker_starter("embedding worker", 50, [] { spawn_embed_worker(); });
  return true;
}();
}  // namespace

}  // namespace halm::search
