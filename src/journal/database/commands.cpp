// The journal database's commands of the page: entries, their events, and the
// content-addressed blobs. Each body reads its arguments, runs one operation
// under the journal lock and answers its result, or its error text unchanged.
#include <string>

#include "app/command.h"
#include "journal/database/blobs.h"
#include "journal/database/connection.h"
#include "journal/database/entries.h"

namespace halm::journal::database {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

// The lambda is generic, so one object serves results of different types: to_json is chosen by
// argument type at each use. A new result type needs its own to_json overload, declared in its own
// namespace or before this line.
auto as_json = [](const auto& v) { return to_json(v); };

}  // namespace

// Arguments are read before with_journal_db is called, so a bad argument neither opens the
// database nor waits for the lock. The inner lambdas may capture the arguments by reference
// because the operation has finished before the body returns. The lock covers one command, so
// other work can run between two commands of the page.
HALM_COMMANDS(journal_database) {
  using namespace halm::cmd;

  register_body("journal_open", [](const CommandCall& c) -> Outcome {
    const auto ns = HALM_TRY(arg_text(c, "ns"));
    const auto id = HALM_TRY(arg_text(c, "id"));
    // An absent tag or session stays an empty optional, distinct from an empty text; meta must be
    // given.
    const auto tag = HALM_TRY(arg_opt_text(c, "tag"));
    const auto meta = HALM_TRY(arg_text(c, "meta"));
    const auto session = HALM_TRY(arg_opt_text(c, "sessionId"));
    // An error can come from the opening, from a poisoned lock or from the operation itself. For
    // the first two, with() builds the failure from a plain string, so the lambda must return a
    // std::expected type whose error can be made from one.
    return cmd::answer_null(with_journal_db([&](sql::Db& db) { return open_journal_entry(db, ns, id, tag, meta, session); }));
  });
  register_body("journal_append", [](const CommandCall& c) -> Outcome {
    const auto ns = HALM_TRY(arg_text(c, "ns"));
    const auto id = HALM_TRY(arg_text(c, "id"));
    const auto kind = HALM_TRY(arg_text(c, "kind"));
    const auto payload = HALM_TRY(arg_text(c, "payload"));
    // The result is a bare integer, so reply_int serves as the converter in place of as_json.
    return cmd::answer(with_journal_db([&](sql::Db& db) { return append_journal_event(db, ns, id, kind, payload); }),
                  cmd::reply_int);
  });
  register_body("journal_close", [](const CommandCall& c) -> Outcome {
    const auto ns = HALM_TRY(arg_text(c, "ns"));
    const auto id = HALM_TRY(arg_text(c, "id"));
    const auto status = HALM_TRY(arg_text(c, "status"));
    const auto result = HALM_TRY(arg_opt_text(c, "result"));
    return cmd::answer_null(with_journal_db([&](sql::Db& db) { return close_journal_entry(db, ns, id, status, result); }));
  });
  // This takes the same arguments as journal_close and differs just in the operation it calls, so
  // the rules that separate the two live in those operations.
  register_body("journal_refinish", [](const CommandCall& c) -> Outcome {
    const auto ns = HALM_TRY(arg_text(c, "ns"));
    const auto id = HALM_TRY(arg_text(c, "id"));
    const auto status = HALM_TRY(arg_text(c, "status"));
    const auto result = HALM_TRY(arg_opt_text(c, "result"));
    return cmd::answer_null(with_journal_db([&](sql::Db& db) { return refinish_journal_entry(db, ns, id, status, result); }));
  });
  register_body("journal_list_open", [](const CommandCall& c) -> Outcome {
    const auto ns = HALM_TRY(arg_text(c, "ns"));
    const auto exclude = HALM_TRY(arg_opt_text(c, "excludeSession"));
    return cmd::answer(with_journal_db([&](sql::Db& db) { return list_open_journal_entries(db, ns, exclude); }), as_json);
  });
  register_body("journal_get", [](const CommandCall& c) -> Outcome {
    const auto ns = HALM_TRY(arg_text(c, "ns"));
    const auto id = HALM_TRY(arg_text(c, "id"));
    return cmd::answer(with_journal_db([&](sql::Db& db) { return get_journal_entry(db, ns, id); }), as_json);
  });
  register_body("journal_recent", [](const CommandCall& c) -> Outcome {
    const auto ns = HALM_TRY(arg_text(c, "ns"));
    // SQLite takes a signed LIMIT and reads a negative one as no limit, so the size goes through
    // sql::as_limit instead of being bound as it is.
    const auto limit = HALM_TRY(arg_size(c, "limit"));
    return cmd::answer(with_journal_db([&](sql::Db& db) { return recent_journal_entries(db, ns, sql::as_limit(limit)); }),
                  as_json);
  });
  register_body("journal_blob_put", [](const CommandCall& c) -> Outcome {
    const auto ns = HALM_TRY(arg_text(c, "ns"));
    const auto content = HALM_TRY(arg_text(c, "content"));
    const auto version = HALM_TRY(arg_i64(c, "schemaVersion"));
    // Putting the same content again in the same namespace succeeds if schemaVersion is equal and
    // answers an error if it differs.
    return cmd::answer(with_journal_db([&](sql::Db& db) { return put_journal_blob(db, ns, content, version); }), as_json);
  });
  register_body("journal_blob_get", [](const CommandCall& c) -> Outcome {
    const auto ns = HALM_TRY(arg_text(c, "ns"));
    const auto hash = HALM_TRY(arg_text(c, "hash"));
    const auto expected = HALM_TRY(arg_opt_i64(c, "expectedSchemaVersion"));
    // A hash that is not stored gives an empty optional, for which as_json picks the overload that
    // answers null.
    return cmd::answer(with_journal_db([&](sql::Db& db) { return get_journal_blob(db, ns, hash, expected); }), as_json);
  });
  register_body("journal_put_ref_event", [](const CommandCall& c) -> Outcome {
    const auto ns = HALM_TRY(arg_text(c, "ns"));
    const auto id = HALM_TRY(arg_text(c, "id"));
    const auto kind = HALM_TRY(arg_text(c, "kind"));
    const auto content = HALM_TRY(arg_text(c, "content"));
    const auto version = HALM_TRY(arg_i64(c, "schemaVersion"));
    const auto extra = HALM_TRY(arg_text(c, "extra"));
    // The content and the event go down in one call under one hold of the lock, so no other user
    // of this connection can get between them, as could happen with journal_blob_put followed by
    // journal_append.
    return cmd::answer(with_journal_db([&](sql::Db& db) {
                    return put_journal_ref_event(db, ns, id, kind, content, version, extra);
                  }),
                  as_json);
  });
}

}  // namespace halm::journal::database
