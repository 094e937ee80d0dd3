// The commands of the journal's plain files: per-workspace intent journals,
// per-page conversations, per-agent context and memory, and the user's memory
// files. Each body reads its arguments, runs one operation and answers its
// result, or its error text unchanged.
#include <string>
#include <vector>

#include "app/command.h"
#include "journal/files/agent_context.h"
#include "journal/files/agent_memory.h"
#include "journal/files/conversation.h"
#include "journal/files/intent_journal.h"
#include "journal/files/memory.h"

namespace halm::journal::files {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

}  // namespace

// Binds each command name to a body. HALM_TRY leaves a body at the first argument that cannot be
// read, so an operation starts only once all its arguments are there. answer hands the operation's
// value to the given reply function, while answer_null serves operations that have no value to
// give back. The command and argument names are what callers use, so renaming one breaks them.
HALM_COMMANDS(journal_files) {
  using namespace halm::cmd;

  // ---- intent journals
  register_body("intent_journal_append", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    const auto entry = HALM_TRY(arg_text(c, "entry"));
    // The append answers a number, which goes back to the caller as an unsigned reply.
    return cmd::answer(intent::append_entry(ws, entry), cmd::reply_uint);
  });
  register_body("intent_journal_read", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    return cmd::answer(intent::read_file(ws), cmd::reply_text);
  });
  register_body("intent_journal_clear", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    return cmd::answer_null(intent::remove_file(ws));
  });
  register_body("intent_journal_rewrite", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    const auto content = HALM_TRY(arg_text(c, "content"));
    // Optional here: the rewrite gets an empty optional when the caller sends no size, and what
    // that means is decided by rewrite_file.
    const auto expected = HALM_TRY(arg_opt_size(c, "expectedSize"));
    // The outcome goes back as the JSON of a ConditionalResult, so the caller must read the reply
    // and not only check for an error.
    return cmd::answer(intent::rewrite_file(ws, content, expected),
                      [](const intent::ConditionalResult& r) { return intent::to_json(r); });
  });
  register_body("intent_journal_clear_if_unchanged", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    // Required here, unlike in the rewrite: a clear that depends on the file being unchanged has
    // nothing to compare without a size.
    const auto expected = HALM_TRY(arg_size(c, "expectedSize"));
    return cmd::answer(intent::clear_file_if_unchanged(ws, expected),
                      [](const intent::ConditionalResult& r) { return intent::to_json(r); });
  });
  register_body("intent_journal_sweep", [](const CommandCall& c) -> Outcome {
    // The caller names the workspaces to keep, not those to remove, so an id missing from this
    // list is not protected from the sweep.
    const auto keep = HALM_TRY(arg_text_list(c, "keepWorkspaceIds"));
    return cmd::answer(intent::sweep_files(keep), cmd::reply_uint);
  });

  // ---- conversations
  register_body("conversation_append", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    const auto line = HALM_TRY(arg_text(c, "line"));
    return cmd::answer_null(conversation::append(page, line));
  });
  register_body("conversation_tail", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    // Passed on as an optional, so the default number of lines is chosen by conversation::tail and
    // not here.
    const auto max_lines = HALM_TRY(arg_opt_u32(c, "maxLines"));
    return cmd::answer(conversation::tail(page, max_lines),
                      cmd::reply_text_list);
  });
  register_body("conversation_truncate", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    // Required, unlike maxLines above: a truncate has no default for how much it keeps.
    const auto keep = HALM_TRY(arg_u32(c, "keep"));
    return cmd::answer_null(conversation::truncate(page, keep));
  });
  register_body("conversation_clear", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    return cmd::answer_null(conversation::clear(page));
  });

  // ---- agent context
  register_body("agent_context_append", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    const auto text = HALM_TRY(arg_text(c, "text"));
    // The name is checked inside the operation by context_path, so a refused name comes back as
    // its error text. The environment argument is left to its default, the process environment;
    // the same goes for the other agent context and agent memory calls.
    return cmd::answer_null(agent_context::append(name, text));
  });
  register_body("agent_context_tail", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    // An upper bound in bytes, not an exact size: the tail is cut forward to a turn heading, so
    // the reply can be shorter, or empty when no turn starts inside the window.
    const auto max_bytes = HALM_TRY(arg_size(c, "maxBytes"));
    return cmd::answer(agent_context::tail(name, max_bytes), cmd::reply_text);
  });
  register_body("agent_context_clear", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    return cmd::answer_null(agent_context::clear(name));
  });
  register_body("agent_context_clear_all", [](const CommandCall&) -> Outcome {
    // Reads no arguments and wipes the contexts of every name; agent_context_clear is the one for
    // a single name.
    return cmd::answer_null(agent_context::clear_all());
  });

  // ---- memory files
  register_body("memory_list", [](const CommandCall&) -> Outcome {
    // The lambda names the element type, which picks the right to_json among the overloads.
    return cmd::answer(memory::list(), [](const std::vector<memory::MemoryEntry>& v) { return memory::to_json(v); });
  });
  register_body("memory_read", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    return cmd::answer(memory::read(name), cmd::reply_text);
  });
  register_body("memory_write", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    const auto content = HALM_TRY(arg_text(c, "content"));
    return cmd::answer_null(memory::write(name, content));
  });
  register_body("memory_append", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    const auto line = HALM_TRY(arg_text(c, "line"));
    return cmd::answer_null(memory::append(name, line));
  });
  register_body("memory_delete", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    return cmd::answer_null(memory::remove(name));
  });
  register_body("memory_mcp_server_path", [](const CommandCall&) -> Outcome {
    // The path may be missing, so the reply is an optional text; the install command below answers
    // a plain text or an error.
    return cmd::answer(memory::mcp_server_path(),
                      cmd::reply_opt_text);
  });
  register_body("memory_mcp_install_server", [](const CommandCall&) -> Outcome {
    return cmd::answer(memory::mcp_install_server(), cmd::reply_text);
  });

  // ---- agent memory
  register_body("agent_memory_list", [](const CommandCall& c) -> Outcome {
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    // Gives keys, sizes and times only; the values are fetched one by one with agent_memory_read.
    return cmd::answer(agent_memory::list(agent),
                      [](const std::vector<agent_memory::AgentMemoryEntry>& v) { return agent_memory::to_json(v); });
  });
  register_body("agent_memory_read", [](const CommandCall& c) -> Outcome {
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    const auto key = HALM_TRY(arg_text(c, "key"));
    return cmd::answer(agent_memory::read(agent, key), cmd::reply_text);
  });
  register_body("agent_memory_write", [](const CommandCall& c) -> Outcome {
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    const auto key = HALM_TRY(arg_text(c, "key"));
    const auto value = HALM_TRY(arg_text(c, "value"));
    // The reply lists the keys evicted to make room, oldest first. An empty list means that
    // nothing was lost; otherwise the caller has to treat those values as gone.
    return cmd::answer(agent_memory::write(agent, key, value),
                      cmd::reply_text_list);
  });
  register_body("agent_memory_delete", [](const CommandCall& c) -> Outcome {
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    const auto key = HALM_TRY(arg_text(c, "key"));
    // Agent id and key are checked in the operation, the key first, and a refusal comes back as
    // its error text.
    return cmd::answer_null(agent_memory::remove(agent, key));
  });
}

}  // namespace halm::journal::files
