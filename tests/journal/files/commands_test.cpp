// The commands of the journal's plain files: their registration and the
// order in which each body reads its required arguments.
#include <gtest/gtest.h>

#include "journal/command_calls.h"

namespace halm::journal::files {
namespace {

using testing::Arg;

TEST(FileCommands, RegisteredWithArgumentOrder) {
  constexpr auto A = cmd::Mode::Async;
  constexpr auto S = cmd::Mode::Sync;
  // Commands without required arguments are only looked up: calling them
  // would clear or install files of the shared data folder.
  testing::expect_registered({
      {"intent_journal_append", A, {{"workspaceId", Arg::Text}, {"entry", Arg::Text}}},
      {"intent_journal_read", A, {{"workspaceId", Arg::Text}}},
      {"intent_journal_clear", A, {{"workspaceId", Arg::Text}}},
      {"intent_journal_rewrite", A, {{"workspaceId", Arg::Text}, {"content", Arg::Text}}},
      {"intent_journal_clear_if_unchanged", A, {{"workspaceId", Arg::Text}, {"expectedSize", Arg::Number}}},
      {"intent_journal_sweep", A, {{"keepWorkspaceIds", Arg::TextList}}},
      {"conversation_append", A, {{"pageId", Arg::Text}, {"line", Arg::Text}}},
      {"conversation_tail", A, {{"pageId", Arg::Text}}},
      {"conversation_truncate", A, {{"pageId", Arg::Text}, {"keep", Arg::Number}}},
      {"conversation_clear", A, {{"pageId", Arg::Text}}},
      {"agent_context_append", S, {{"name", Arg::Text}, {"text", Arg::Text}}},
      {"agent_context_tail", S, {{"name", Arg::Text}, {"maxBytes", Arg::Number}}},
      {"agent_context_clear", S, {{"name", Arg::Text}}},
      {"agent_context_clear_all", S, {}},
      {"memory_list", A, {}},
      {"memory_read", A, {{"name", Arg::Text}}},
      {"memory_write", A, {{"name", Arg::Text}, {"content", Arg::Text}}},
      {"memory_append", A, {{"name", Arg::Text}, {"line", Arg::Text}}},
      {"memory_delete", A, {{"name", Arg::Text}}},
      {"memory_mcp_server_path", A, {}},
      {"memory_mcp_install_server", A, {}},
      {"agent_memory_list", A, {{"agentId", Arg::Text}}},
      {"agent_memory_read", A, {{"agentId", Arg::Text}, {"key", Arg::Text}}},
      {"agent_memory_write", A, {{"agentId", Arg::Text}, {"key", Arg::Text}, {"value", Arg::Text}}},
      {"agent_memory_delete", A, {{"agentId", Arg::Text}, {"key", Arg::Text}}},
  });
}

}  // namespace
}  // namespace halm::journal::files
