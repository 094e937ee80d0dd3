// Shared helpers of the run-journal tests: the journal file of the database's
// fixture, and runs and nodes with the fewest fields a test needs.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "journal/database/journal_fixture.h"
#include "journal/run/run_journal.h"

namespace halm::journal::testing {

inline run::RunOpen basic_open(std::string run_id, std::optional<std::string> pack, std::string owner = "") {
  run::RunOpen o;
  o.run_id = run_id;
  o.pack_id = std::move(pack);
  o.owner_run_id = owner.empty() ? run_id : owner;
  o.relation_kind = "root";
  o.door = "chat";
  o.trigger = "user";
  o.surface = "page";
  o.op_path_prefix = "";
  o.started_ms = 1000;
  return o;
}

inline run::NodePrepare basic_node(std::string run_id, std::string node_id, std::optional<std::string> pack,
                              std::string kind = "landing") {
  run::NodePrepare n;
  n.run_id = run_id;
  n.node_id = std::move(node_id);
  n.pack_id = std::move(pack);
  n.owner_run_id = run_id;
  n.plan_version = "v1";
  n.kind = std::move(kind);
  return n;
}

}  // namespace halm::journal::testing
