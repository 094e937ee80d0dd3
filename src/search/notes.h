// The notes store (notes domain): whole notes as the page sends them, found by
// a full-text phrase, and the page's own meta keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/records.h"
#include "storage/error.h"
#include "storage/registry.h"

namespace halm::search::notes {

using storage::StorageResult;

StorageResult<void> upsert_note(const NoteRow& n, storage::StorePool& p = storage::pool());
// All or nothing, in one transaction; answers the number of notes written.
StorageResult<std::uint64_t> bulk_upsert(const std::vector<NoteRow>& notes, storage::StorePool& p = storage::pool());
StorageResult<void> delete_note(std::string_view id, storage::StorePool& p = storage::pool());
// Every note, soft-deleted ones included, by created_at then id.
StorageResult<std::vector<NoteRow>> list_all(storage::StorePool& p = storage::pool());
// Ids of the notes whose body holds the query as one phrase, best first.
StorageResult<std::vector<std::string>> search_ids(std::string_view query, storage::StorePool& p = storage::pool());
StorageResult<std::optional<std::string>> meta_get(std::string_view key, storage::StorePool& p = storage::pool());
StorageResult<void> meta_set(std::string_view key, std::string_view value, storage::StorePool& p = storage::pool());

// The query as one FTS5 string: trimmed, double quotes doubled, wrapped in
// quotes. Empty when nothing but white space was given.
std::string phrase_query(std::string_view query);

}  // namespace halm::search::notes
