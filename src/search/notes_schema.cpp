/*
 * Lists the notes store's migration steps in a static array, so the returned span stays valid, and
 * registers them for Notes.
 */
#include "search/notes_schema.h"

namespace halm::search::notes {

std::span<const storage::MigrationStep> notes_ladder() {
  static const storage::MigrationStep ladder[] = {
      storage::kMetaRung,
      {2, "Notes v1: notes + notes_fts + FTS sync triggers", kNotesSchemaV2},
  };
  return ladder;
}

}  // namespace halm::search::notes

HALM_LADDER(notes, halm::storage::Domain::Notes, halm::search::notes::notes_ladder);
