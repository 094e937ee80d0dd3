// Store failures from real SQLite files, as commands answer them and as the
// host log and debug() keep them: the page sees "sqlite: " and the database's
// message; the step that failed and the result code stay out of its sight.
#include <fmt/format.h>

#include <functional>

#include "photos/store.h"
#include "photos_test_util.h"
#include "storage/packs_seal.h"

namespace halm::photos {
namespace {

using namespace testing;
using storage::Domain;
using storage::StorageError;

// Provokes one SQLite failure after another and checks the three texts each leaves: message(),
// log_text() and debug(). failure takes the error out of a result and throws if the operation
// succeeded, so a case that stops failing is noticed. The setup prepares one photo to tag, a
// trigger that refuses one tag, and one row with a wrong type; the cases then run against that
// state.
template <class T>
StorageError failure(const storage::StorageResult<T>& r) {
  if (r) throw std::runtime_error("the operation succeeded");
  return r.error();
}

TEST(StoreErrors, SqliteFailuresShowTheDatabaseMessageAndKeepTheStepForTheLog) {
  Stores st;
  const std::int64_t id = ok(add_photo(new_photo("/w", "a.jpg"), 1, Upsert::Merge, st.pool));
  st.photos_cli("CREATE TRIGGER refuse BEFORE INSERT ON photo_tags WHEN NEW.tag = 'bad' BEGIN "
                "SELECT RAISE(ABORT, 'refused'); END");
  const std::int64_t odd = ok(add_photo(new_photo("/w", "odd.jpg"), 1, Upsert::Merge, st.pool));
  // SQLite keeps text it cannot turn into a number as TEXT even in an INTEGER column, so the bad
  // value lands and only reading it fails.
  st.photos_cli("UPDATE photos SET mtime = 'yesterday' WHERE id=" + std::to_string(odd));

  struct Case {
    const char* name;
    // Held as a function so that the operation runs inside the loop, under its own SCOPED_TRACE
    // name.
    std::function<StorageError()> run;
    const char* step;
    int code;
    std::string message;  // the database's message
  };
  const Case cases[] = {
      {"foreign key", [&] { return failure(add_tags(999, {{"x", "user"}}, 1, st.pool)); }, "step",
       SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed"},
      {"trigger refusal", [&] { return failure(add_tags(id, {{"bad", "user"}}, 1, st.pool)); }, "step",
       SQLITE_CONSTRAINT_TRIGGER, "refused"},
      {"single-row read without a row", [&] { return failure(preview_source(12345, st.pool)); }, "", SQLITE_DONE,
       "Query returned no rows"},
      {"stored type unlike the declared one", [&] { return failure(get_photo(odd, st.pool)); }, "row",
       SQLITE_MISMATCH, "invalid column type TEXT at index 4 (mtime), expected INTEGER"},
      {"missing table",
       [&] {
         return failure(st.pool.with_conn(Domain::Photos,
                                          [](sql::Db& db) { return db.query_i64("SELECT count(*) FROM nowhere"); }));
       },
       "prepare", SQLITE_ERROR, "no such table: nowhere"},
      {"write outside a packs door",
       [&] {
         // Refused while the statement is prepared, so the INSERT never runs.
         return failure(st.pool.with_packs_handle([](storage::PacksHandle& h) {
           return h.conn.execute(
               "INSERT INTO workspaces (ws_id, title, canvas_type, item_order, context_files, files, save_seq,"
               " saved_at, updated_at) VALUES ('w', 't', 'c', '[]', '[]', '[]', 0, 0, 0)");
         }));
       },
       "prepare", SQLITE_AUTH, "not authorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StorageError e = c.run();
    EXPECT_EQ(e.kind, StorageError::Kind::Sqlite);
    EXPECT_EQ(e.message(), "sqlite: " + c.message);
    // An empty step adds nothing: the trigger gives "sqlite: step: refused", the read without a
    // row just "sqlite: Query returned no rows".
    EXPECT_EQ(e.log_text(), std::string("sqlite: ") + (*c.step ? std::string(c.step) + ": " : "") + c.message);
    // Doubled braces print as single ones.
    EXPECT_EQ(e.debug(), fmt::format("Sqlite {{ step: \"{}\", code: {}, message: \"{}\" }}", c.step, c.code, c.message));
  }
}

}  // namespace
}  // namespace halm::photos
