// Content-addressed text blobs of the journal database, once per namespace and
// SHA-256 hash. Reads re-check hash, length, schema version and encoding and
// refuse what does not pass; every refusal text ends with "refusing", which
// the page uses to tell a damaged blob from a failed read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.h"
#include "journal/database/error.h"

namespace halm::journal::database {

struct JournalBlobRef {
  std::string hash;
  std::int64_t bytes = 0;
  std::int64_t schema_version = 0;
};

struct JournalBlob {
  std::string hash;
  std::int64_t bytes = 0;
  std::int64_t schema_version = 0;
  std::string content;
  std::int64_t created_ms = 0;
};

// Stores `content` under (ns, sha256 hex). Starts no transaction of its own, so
// inside a caller's transaction the row goes with it.
JournalResult<JournalBlobRef> put_journal_blob(sql::Db& db, std::string_view ns, std::string_view content,
                                                            std::int64_t schema_version);
// None when no blob (ns, hash) exists; the hash is matched exactly.
JournalResult<std::optional<JournalBlob>> get_journal_blob(sql::Db& db, std::string_view ns,
                                                                        std::string_view hash,
                                                                        std::optional<std::int64_t> expected_version);

std::string to_json(const JournalBlobRef& r);
std::string to_json(const JournalBlob& b);
std::string to_json(const std::optional<JournalBlob>& b);

}  // namespace halm::journal::database
