// The records of the agent tools and bots: what the page sends (a reindex
// proposal, a scaffold spec, a corpus spec) and what the commands answer, with
// their readers and writers. Answers are compact JSON with the members in the
// declared order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "search/indexer_supervisor.h"

namespace halm::agent::tools {

// ---- index health, status and the reindex proposal

struct IndexHealth {
  std::int64_t recent_failures = 0;
  std::optional<std::string> last_failure_reason;
  std::int64_t stale_thumb_errors = 0;
  std::int64_t watched_dir_count = 0;
};

struct IndexStatus {
  std::int64_t photos_indexed = 0;
  std::int64_t photos_with_thumb = 0;
  std::int64_t photos_with_embedding = 0;
  std::int64_t embed_jobs_pending = 0;
  std::int64_t embed_jobs_running = 0;
  std::int64_t embed_jobs_failed = 0;
  search::IndexerMode mode = search::IndexerMode::Full;
  std::string mode_reason;
};

struct ReindexProposal {
  std::string reason;
  std::optional<std::string> watched_dir;
};

struct ReindexReply {
  ReindexProposal proposal;
  std::string estimated_cost_label;
};

std::string serialize_index_health(const IndexHealth& h);
std::string serialize_index_status(const IndexStatus& s);
// {"reason":...,"watched_dir":... or null}
std::string serialize_reindex_proposal(const ReindexProposal& p);
// {"kind":"reindex_required_confirmation","proposal":{...},"estimated_cost_label":...}
std::string serialize_reindex_reply(const ReindexReply& r);
// Object form (other keys ignored, a repeated key refused) or [reason, watched_dir].
std::expected<ReindexProposal, std::string> read_reindex_proposal(const wire::Value& v);

// ---- agent corpora

struct CorpusIndexStats {
  std::string agent_id;
  std::uint64_t files_indexed = 0;
  std::uint64_t chunks_written = 0;
  std::vector<std::string> skipped;
};
std::string serialize_corpus_index_stats(const CorpusIndexStats& s);

}  // namespace halm::agent::tools

namespace halm::agent::bot_bundle {

// What the page sends to create a bot folder; keys as the page spells them.
struct ScaffoldSpec {
  std::string bot_id;
  std::string name;
  std::string instructions;
  std::string corpus_mode;
  std::optional<std::string> corpus_source;
  std::optional<std::string> welcome_message;
  std::optional<std::vector<std::string>> suggested_questions;
  std::optional<bool> expose_mcp;
};
// Object form (other keys ignored, null as absent) or the eight values in order.
std::expected<ScaffoldSpec, std::string> read_scaffold_spec(const wire::Value& v);

struct ScaffoldResult {
  std::string bot_id;
  std::string folder_path;
  std::uint64_t files_copied = 0;
};
std::string serialize_scaffold_result(const ScaffoldResult& r);

// A bot's corpus setting: "owned", "linked" or "none", and the outside folder.
struct CorpusSpec {
  std::string mode;
  std::optional<std::string> source;
};
// Object form, or [mode] / [mode, source].
std::expected<CorpusSpec, std::string> read_corpus_spec(const wire::Value& v);

struct SetCorpusResult {
  std::string bot_id;
  std::string folder_path;
  std::uint64_t files_cleared = 0;
  std::uint64_t files_copied = 0;
};
std::string serialize_set_corpus_result(const SetCorpusResult& r);

struct BotPackResult {
  std::string bundle_b64;
  std::uint64_t bundle_bytes = 0;
  std::uint64_t files_packed = 0;
  std::uint64_t corpus_files = 0;
};
std::string serialize_bot_pack_result(const BotPackResult& r);

struct BotUnpackResult {
  std::string bot_id;
  std::string folder_path;
  std::uint64_t files_extracted = 0;
};
std::string serialize_bot_unpack_result(const BotUnpackResult& r);

}  // namespace halm::agent::bot_bundle
