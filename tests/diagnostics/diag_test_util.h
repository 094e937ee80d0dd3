// The diagnostics tests' stores (support/open_stores.h) and the CLI reader of
// the agent-audit store, where the outbox and exception rows live.
#pragma once

#include <filesystem>
#include <string>

#include "storage/domain.h"
#include "support/open_stores.h"
#include "support/process.h"

namespace halm::diagnostics::testing {

struct Stores : test::OpenStores {
  Stores() : OpenStores("halm-diag") {}
  std::filesystem::path audit_db() const { return file(storage::Domain::AgentAudit); }
  // The sqlite3 CLI's output for a constant query of the test over the agent-audit store.
  std::string cli(const std::string& sql) const { return halm::testing::sqlite_cli(audit_db(), sql); }
};

}  // namespace halm::diagnostics::testing
