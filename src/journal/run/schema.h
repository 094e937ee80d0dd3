// The run-record tables of the journal database.
#pragma once

#include <expected>
#include <string>

#include "common/sqlite.h"

namespace halm::journal::run {

// Creates the run-record tables and indexes and appends each declaration column
// of journal_runs that is missing. Every statement is idempotent, so it runs on
// every opening; there is no version ladder.
std::expected<void, std::string> migrate_run_records(sql::Db& db);

}  // namespace halm::journal::run
