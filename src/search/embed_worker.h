// The embedding job queue (embed_jobs of the photos, docs and mail stores) and
// the one background thread, "halm-embed-worker", that turns jobs into vectors.
//
// Services other stores call on the connection they already hold:
//   auto live = search::find_live_email_embed_job(db, email_id);   // job id, or the "no rows" error
//   auto n = search::count_running_embed_jobs(db);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "search/embed.h"
#include "search/indexer_supervisor.h"
#include "storage/policy.h"
#include "storage/registry.h"

namespace halm::search {

enum class EmbedKind { Photo, DocChunk, Email };
inline constexpr std::array<EmbedKind, 3> kEmbedKinds = {EmbedKind::Photo, EmbedKind::DocChunk, EmbedKind::Email};

struct EmbedKindInfo {
  const char* text;          // entity_kind, log lines, metric names
  storage::Domain store;
  const char* vec_table;
  storage::PolicyDomain policy;  // indexing switch, size cap and blob folder
};
const EmbedKindInfo& embed_kind_info(EmbedKind k);

struct EmbedJob {
  enum class Input { Text, ImagePath };
  Input input_kind = Input::Text;
  std::string input;
  std::int64_t job_id = 0;
  std::int64_t entity_id = 0;
};

// ---- services on a held connection
sql::Result<std::int64_t> count_running_embed_jobs(sql::Db& db);
sql::Result<std::int64_t> count_failed_embed_jobs(sql::Db& db);
// The id of the mail's 'pending' or 'running' job; SQLITE_NOTFOUND
// ("Query returned no rows") when it has none.
sql::Result<std::int64_t> find_live_email_embed_job(sql::Db& db, std::int64_t email_id);
inline constexpr const char* kNoRowsText = "Query returned no rows";

// ---- the queue operations, each one piece of work on the kind's store

// The newest pending jobs, marked 'running'; a job whose entity is gone is
// closed as done ("<kind> deleted before embed") instead of returned.
storage::StorageResult<std::vector<EmbedJob>> claim_embed_jobs(EmbedKind kind, std::uint32_t batch,
                                                               std::int64_t now_ms, storage::StorePool& p);
// Replaces the entity's vector and closes the job. False when the job row was
// gone (its entity was deleted meanwhile): then nothing is written.
storage::StorageResult<bool> store_embedding(EmbedKind kind, const EmbedJob& job, std::string_view vector_bytes,
                                             std::int64_t model_id, std::int64_t now_ms, storage::StorePool& p);
// Back to 'pending' with the error, or 'failed' after the third attempt.
storage::StorageResult<void> record_embed_failure(EmbedKind kind, std::int64_t job_id, std::string_view error,
                                                  std::int64_t now_ms, storage::StorePool& p);
// Jobs left 'running' by an earlier process go back to 'pending'.
storage::StorageResult<std::int64_t> reset_running_embed_jobs(EmbedKind kind, storage::StorePool& p);
// Jobs whose vector another embedder made (or photos the hash fallback could
// not embed) go back to 'pending', so the live embedder redoes them.
storage::StorageResult<std::int64_t> requeue_foreign_embed_jobs(EmbedKind kind, const Embedder& live,
                                                                storage::StorePool& p);

// The text a photo job fails with while the hash fallback serves.
inline constexpr const char* kStubPhotoRefusal =
    "photo embedding needs the CLIP image model: the hash fallback makes 384 values and photo_vec holds 512";

// ---- the worker

// What the worker reads, where it sleeps, which clock stamps the jobs.
struct WorkerEnv {
  storage::StorePool* pool = &storage::pool();
  std::function<Embedder&()> embedder;
  std::function<std::int64_t()> now_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<IndexerMode()> mode;
  std::function<std::int64_t(storage::PolicyDomain)> usage_mb;
};
WorkerEnv default_worker_env();

class EmbedWorker {
 public:
  explicit EmbedWorker(WorkerEnv env) : env_(std::move(env)) {}

  // Runs once before the first tick: jobs a crash left 'running' are pending again.
  void start();
  // One turn of the loop for the next kind; answers the pause it took.
  std::chrono::milliseconds tick();
  [[noreturn]] void run();

  // One batch of the kind: the number of vectors stored.
  storage::StorageResult<std::uint64_t> embed_pass(EmbedKind kind, std::uint32_t batch);

 private:
  std::chrono::milliseconds tick_kind(EmbedKind kind);
  WorkerEnv env_;
  std::size_t position_ = 0;
  std::array<bool, 3> foreign_checked_{false, false, false};
  bool stub_photo_logged_ = false;
};

// Starts "halm-embed-worker" (a new thread on each call).
void spawn_embed_worker();

}  // namespace halm::search
