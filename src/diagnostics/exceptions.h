// Exception events: one row per distinct exception in the agent-audit store,
// repeats folded by their signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/records.h"
#include "storage/registry.h"

namespace halm::diagnostics::bug_report {

// 64 lower-case hex digits of SHA-256 over class "|" message part "|" stack part:
// the message cut to 200 bytes at a character boundary, the stack's first line
// that holds text (trimmed), or nothing.
std::string signature_hash(std::string_view cls, std::string_view message, std::optional<std::string_view> stack);

// Records one occurrence (insert, or count + 1 and a new last_seen) and answers the signature.
storage::StorageResult<std::string> ingest_exception(storage::StorePool& pool, const ExceptionIngest& e);
// Rows seen at or after since_ms, newest first; limit none = 20, negative = all.
storage::StorageResult<std::vector<ExceptionSummary>> exception_recent(storage::StorePool& pool, std::int64_t since_ms,
                                                                       std::optional<std::int64_t> limit);
storage::StorageResult<std::int64_t> exception_count(storage::StorePool& pool, std::int64_t since_ms);

}  // namespace halm::diagnostics::bug_report
