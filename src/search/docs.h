// The document chunk store (docs domain) and its hybrid search.
//
//   auto id = search::add_chunk({"agent:a1:notes.md", 0, "text", 0, 4}, clock::now_ms());
//   auto n = search::soft_delete_by_prefix("agent:a1:");   // exact, case-sensitive prefix
//   auto hits = search::docs_search_hybrid_entry("query", 20, std::nullopt);
//
// Every operation runs as one piece of work on the docs connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/embed.h"
#include "search/records.h"
#include "storage/error.h"
#include "storage/registry.h"

namespace halm::search {

using storage::StorageResult;

// How a search narrows its documents by id.
struct DocPrefix {
  enum class Match {
    Like,   // doc_id LIKE prefix || '%': "%" and "_" are wildcards, ASCII case ignored
    Exact,  // the id begins with exactly these characters
  };
  std::string prefix;
  Match match = Match::Like;
};

// Hybrid search: k clamped to 1..100; vector and full-text lists of 2k each,
// fused by reciprocal rank, a pool of min(5k, 50), optionally reranked.
StorageResult<std::vector<DocSearchHit>> docs_search_hybrid_entry(std::string_view query, std::int64_t k,
                                                                  const std::optional<std::string>& prefix);
StorageResult<std::vector<DocSearchHit>> docs_search(std::string_view query, std::int64_t k,
                                                     const std::optional<DocPrefix>& prefix, storage::StorePool& p,
                                                     Embedder& e, Reranker& r);

// Stores (or replaces, or revives) the chunk, rewrites its full-text row and
// queues one embedding job; answers the chunk id.
StorageResult<std::int64_t> add_chunk(const NewDocChunk& c, std::int64_t now_ms,
                                      storage::StorePool& p = storage::pool());
// The live embed_model row of the name, created (dim 384, added now) when missing.
sql::Result<std::int64_t> ensure_embed_model_row(sql::Db& db, std::string_view model_name);

StorageResult<std::uint64_t> soft_delete_doc(std::string_view doc_id, std::int64_t now_ms,
                                             storage::StorePool& p = storage::pool());
// Stamps now on every live chunk whose document id begins with exactly
// `prefix` (no wildcards, case counts); answers the number stamped.
StorageResult<std::uint64_t> soft_delete_by_prefix(std::string_view prefix, storage::StorePool& p = storage::pool());
// Sets the blurb and sends every job of the chunk back to 'pending'; a chunk
// that does not exist is no error.
StorageResult<void> set_context_blurb(std::string_view doc_id, std::int64_t chunk_idx, std::string_view blurb,
                                      storage::StorePool& p = storage::pool());
// `like_pattern` is a LIKE pattern; callers append "%" to a prefix.
StorageResult<std::vector<std::string>> list_doc_ids_by_prefix(std::string_view like_pattern,
                                                               storage::StorePool& p = storage::pool());
StorageResult<std::vector<DocChunkRow>> list_chunks_for_doc(std::string_view doc_id,
                                                            storage::StorePool& p = storage::pool());

// The FTS5 query of every token (split at Unicode white space) written as a
// quoted string, so everyday punctuation ("don't", "e-mail", "why?") is text,
// not syntax. Documents and mail retry an unreadable query with it. Empty when
// the query holds no token.
std::string quote_fts_tokens(std::string_view query);

}  // namespace halm::search
