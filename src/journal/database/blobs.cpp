/*
 * Stores text under a namespace and the hash of its bytes, and hands it back once the row has been
 * tested against that key. A put inserts the row if it is absent and then reads the stored
 * version, so a first put and a repeat answer the same reference. A get loads one row and compares
 * it with values recomputed from its bytes. Both work on the caller's connection and keep no state
 * of their own; the to_json overloads shape the results for the page.
 */
#include "journal/database/blobs.h"

#include <fmt/format.h>

#include "common/hash.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "journal/database/connection.h"

namespace halm::journal::database {

JournalResult<JournalBlobRef> put_journal_blob(sql::Db& db, std::string_view ns, std::string_view content,
                                                            std::int64_t schema_version) {
  // The variable shares its name with the namespace, which compiles because lookup before ::
  // ignores variables.
  std::string hash = hash::sha256_hex(content);
  const auto bytes = static_cast<std::int64_t>(content.size());
  // A repeated put leaves the first row as it is, its created_ms included. The statement succeeds
  // either way, so its success does not tell whether a row was written.
  auto ins = db.execute(
      "INSERT OR IGNORE INTO journal_blobs (ns, hash, schema_version, bytes, content, created_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      ns, hash, schema_version, bytes, sql::Blob{content}, journal_now_ms());
  if (!ins) return std::unexpected("journal_blob_put: " + ins.error().message);
  auto stored = db.query_i64("SELECT schema_version FROM journal_blobs WHERE ns = ?1 AND hash = ?2", ns, hash);
  if (!stored) return std::unexpected("journal_blob_put (verify): " + stored.error().message);
  if (!stored->has_value()) return std::unexpected(std::string("journal_blob_put (verify): Query returned no rows"));
  // The version is not part of the key, so one namespace cannot hold the same bytes under two
  // versions. If content is stored with version 1 and put again with 2, the insert is ignored, the
  // query reads 1, and the call fails.
  if (**stored != schema_version) {
    return std::unexpected(fmt::format("journal_blob_put: blob {} already stored with schema_version {} (asked for {})",
                                       hash, **stored, schema_version));
  }
  return JournalBlobRef{std::move(hash), bytes, schema_version};
}

JournalResult<std::optional<JournalBlob>> get_journal_blob(sql::Db& db, std::string_view ns,
                                                                        std::string_view hash,
                                                                        std::optional<std::int64_t> expected_version) {
  auto fail = [](const sql::Error& e) { return std::unexpected("journal_blob_get: " + e.message); };
  auto st = db.prepare(
      "SELECT hash, schema_version, bytes, content, created_ms FROM journal_blobs WHERE ns = ?1 AND hash = ?2");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(ns, hash); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // A missing row is a success with an empty optional, not an error.
  if (!*row) return std::optional<JournalBlob>{};
  auto stored_hash = st->col_text(0);
  if (!stored_hash) return fail(stored_hash.error());
  auto version = st->col_i64(1);
  if (!version) return fail(version.error());
  auto bytes = st->col_i64(2);
  if (!bytes) return fail(bytes.error());
  auto content = st->col_blob(3);
  if (!content) return fail(content.error());
  auto created = st->col_i64(4);
  if (!created) return fail(created.error());

  const std::string computed = hash::sha256_hex(*content);
  if (computed != hash || *stored_hash != hash) {
    return std::unexpected(fmt::format(
        "journal_blob_get: hash mismatch for {} (row says {}, bytes hash to {}) — blob corrupt, refusing", hash,
        *stored_hash, computed));
  }
  // The hash has already vouched for the bytes, so this catches a wrong bytes column. A row
  // holding "abc" with bytes 4 passes the hash test and fails here, as 4 is not 3.
  const auto actual_len = static_cast<std::int64_t>(content->size());
  if (*bytes != actual_len) {
    return std::unexpected(fmt::format(
        "journal_blob_get: byte count mismatch for {} (row says {}, stored {}) — blob corrupt, refusing", hash, *bytes,
        actual_len));
  }
  // Without an expected version any stored one is accepted, and the caller can read it from the
  // result.
  if (expected_version && *expected_version != *version) {
    return std::unexpected(fmt::format("journal_blob_get: schema_version mismatch for {} (stored {}, expected {}) — refusing",
                                       hash, *version, *expected_version));
  }
  // A matching hash shows that the bytes are unchanged, not that they are text, and to_json writes
  // them into a JSON string.
  if (auto u = text::validate_utf8(*content); !u) {
    return std::unexpected(fmt::format("journal_blob_get: blob {} is not valid UTF-8 ({}) — refusing", hash, u.error()));
  }
  return std::optional<JournalBlob>(JournalBlob{std::move(*stored_hash), actual_len, *version, std::move(*content), *created});
}

std::string to_json(const JournalBlobRef& r) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("hash", r.hash).field("bytes", r.bytes).field("schemaVersion", r.schema_version);
  });
}

std::string to_json(const JournalBlob& b) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("hash", b.hash)
        .field("bytes", b.bytes)
        .field("schemaVersion", b.schema_version)
        .field("content", b.content)
        .field("createdMs", b.created_ms);
  });
}

// Not found becomes a JSON null, which the page can tell from an error.
std::string to_json(const std::optional<JournalBlob>& b) { return b ? to_json(*b) : std::string("null"); }

}  // namespace halm::journal::database
