// Journal entries (named records of work with a status) and their numbered
// events. "open" and "suspended" are the only non-terminal statuses.
//
// Every operation runs on the connection held under the JournalDb lock; none
// takes the lock itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "journal/database/error.h"
#include "common/try.h"
#include "journal/database/blobs.h"

namespace halm::journal::database {

// ns and id together are the key: the same id in two namespaces names two separate entries.
struct JournalEntry {
  std::string ns;
  std::string id;
  // Free text: "open", "suspended", or whatever status the closing call passed in.
  std::string status;
  std::optional<std::string> tag;
  std::optional<std::string> meta;
  // Set by close and refinish; opening the entry again empties it.
  std::optional<std::string> result;
  // list_open_journal_entries compares this to leave out one session; an entry without a session
  // is never left out.
  std::optional<std::string> session_id;
  // Set once at the insert; a reopen keeps it.
  std::int64_t created_ms = 0;
  // Moved by a reopen, a close and a refinish, and by a new event only while the entry is live.
  std::int64_t updated_ms = 0;
};

struct JournalEvent {
  // Counts from 0 within one entry, not across the table.
  std::int64_t seq = 0;
  std::string kind;
  std::string payload;  // a NULL payload reads as ""
  std::int64_t ts_ms = 0;
};

struct JournalEntryWithEvents {
  JournalEntry entry;
  std::vector<JournalEvent> events;
};

// The number of the new event together with the blob reference that was written into its payload.
struct JournalRefEventResult {
  std::int64_t seq = 0;
  JournalBlobRef ref;
};


// Success means that the statement ran, not that a row changed: an entry whose status does not
// allow the change stays as it was. The same holds for close and refinish, so read the entry back
// where the difference matters.
JournalResult<void> open_journal_entry(sql::Db& db, std::string_view ns, std::string_view id,
                                 const std::optional<std::string>& tag, std::string_view meta,
                                 const std::optional<std::string>& session_id);
JournalResult<std::int64_t> append_journal_event(sql::Db& db, std::string_view ns, std::string_view id, std::string_view kind,
                                           std::string_view payload);
JournalResult<JournalRefEventResult> put_journal_ref_event(sql::Db& db, std::string_view ns, std::string_view id,
                                                     std::string_view kind, std::string_view content,
                                                     std::int64_t schema_version, std::string_view extra);
JournalResult<void> close_journal_entry(sql::Db& db, std::string_view ns, std::string_view id, std::string_view status,
                                  const std::optional<std::string>& result);
JournalResult<void> refinish_journal_entry(sql::Db& db, std::string_view ns, std::string_view id, std::string_view status,
                                     const std::optional<std::string>& result);
// Answers an empty optional when there is no such entry, and an entry with an empty event list
// when nothing was added to it.
JournalResult<std::optional<JournalEntryWithEvents>> get_journal_entry(sql::Db& db, std::string_view ns, std::string_view id);
JournalResult<std::vector<JournalEntry>> recent_journal_entries(sql::Db& db, std::string_view ns, std::int64_t limit);
JournalResult<std::vector<JournalEntry>> list_open_journal_entries(sql::Db& db, std::string_view ns,
                                                             const std::optional<std::string>& exclude_session);

// One row of "ns, id, status, tag, meta, result, session_id, created_ms, updated_ms".
sql::Result<JournalEntry> map_journal_entry_row(const sql::Stmt& st);

std::string to_json(const JournalEntry& e);
std::string to_json(const JournalEvent& e);
std::string to_json(const JournalEntryWithEvents& e);
std::string to_json(const std::optional<JournalEntryWithEvents>& e);
std::string to_json(const std::vector<JournalEntry>& list);
std::string to_json(const JournalRefEventResult& r);

}  // namespace halm::journal::database
