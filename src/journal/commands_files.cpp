// Page commands over the intent journals, conversations, agent context and
// memory files. The bodies live beside their files; this is only the glue.
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "app/command.h"
#include "journal/command_replies.h"
#include "common/wire.h"
#include "journal/agent_context.h"
#include "journal/agent_memory.h"
#include "journal/conversation.h"
#include "journal/intent_journal.h"
#include "journal/memory.h"

namespace halm::journal {

namespace {

using cmd::CommandCall;
using cmd::Outcome;

using replies::answer_null;

}  // namespace

// Each body here takes the same path: it reads its arguments by key, calls one function of the
// namespace that owns the files, and turns the outcome into a reply. A value goes through
// replies::answer with a converter, and a result without one goes through answer_null. The lambdas
// capture nothing, so no state passes from one command to the next. Command names and argument
// keys are plain strings shared with the caller, so renaming one here must be matched there.
HALM_COMMANDS(journal_files) {
  using namespace halm::cmd;

  // ---- intent journals
  register_body("intent_journal_append", [](const CommandCall& c) -> Outcome {
    // HALM_TRY leaves the body with the error when an argument cannot be read. As both arguments
    // are read first, a call without an entry ends before append_entry touches the journal.
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    const auto entry = HALM_TRY(arg_text(c, "entry"));
    // The number from append_entry is the reply, unlike conversation_append, agent_context_append
    // and memory_append, which answer null.
    return replies::answer(intent::append_entry(ws, entry), [](std::uint64_t n) { return reply_uint(n); });
  });
  register_body("intent_journal_read", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    return replies::answer(intent::read_file(ws), [](const std::string& s) { return reply_text(s); });
  });
  register_body("intent_journal_clear", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    return answer_null(intent::remove_file(ws));
  });
  register_body("intent_journal_rewrite", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    const auto content = HALM_TRY(arg_text(c, "content"));
    // The size is optional here: an absent value travels on as an empty optional, and rewrite_file
    // settles what that means. A value that is present but cannot be read still ends the command.
    const auto expected = HALM_TRY(arg_opt_u64(c, "expectedSize"));
    // The converter runs on the success value, so what ConditionalResult reports reaches the page
    // as JSON data, apart from the error path.
    return replies::answer(intent::rewrite_file(ws, content, expected),
                      [](const intent::ConditionalResult& r) { return intent::to_json(r); });
  });
  register_body("intent_journal_clear_if_unchanged", [](const CommandCall& c) -> Outcome {
    const auto ws = HALM_TRY(arg_text(c, "workspaceId"));
    // Unlike the rewrite above, this size is required. Leaving it out is an error and does not
    // turn the call into the unconditional intent_journal_clear.
    const auto expected = HALM_TRY(arg_u64(c, "expectedSize"));
    return replies::answer(intent::clear_file_if_unchanged(ws, expected),
                      [](const intent::ConditionalResult& r) { return intent::to_json(r); });
  });
  register_body("intent_journal_sweep", [](const CommandCall& c) -> Outcome {
    // An empty list is passed on like any other; its meaning is settled in sweep_files, not here.
    const auto keep = HALM_TRY(arg_text_list(c, "keepWorkspaceIds"));
    return replies::answer(intent::sweep_files(keep), [](std::uint32_t n) { return reply_uint(n); });
  });

  // ---- conversations
  register_body("conversation_append", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    const auto line = HALM_TRY(arg_text(c, "line"));
    return answer_null(conversation::append(page, line));
  });
  register_body("conversation_tail", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    // No default is chosen here. An absent maxLines reaches conversation::tail as an empty
    // optional, so a change of default belongs there.
    const auto max_lines = HALM_TRY(arg_opt_u32(c, "maxLines"));
    return replies::answer(conversation::tail(page, max_lines),
                      [](const std::vector<std::string>& v) { return reply_text_list(v); });
  });
  register_body("conversation_truncate", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    // The count is required, in contrast to maxLines above, so a truncation without a number fails
    // before the conversation is touched.
    const auto keep = HALM_TRY(arg_u32(c, "keep"));
    return answer_null(conversation::truncate(page, keep));
  });
  register_body("conversation_clear", [](const CommandCall& c) -> Outcome {
    const auto page = HALM_TRY(arg_text(c, "pageId"));
    return answer_null(conversation::clear(page));
  });

  // ---- agent context
  register_body("agent_context_append", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    const auto text = HALM_TRY(arg_text(c, "text"));
    return answer_null(agent_context::append(name, text));
  });
  register_body("agent_context_tail", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    // This limit is a required 64-bit value and the reply is one text, whereas conversation_tail
    // takes an optional 32-bit limit and replies with a list of lines.
    const auto max_bytes = HALM_TRY(arg_u64(c, "maxBytes"));
    return replies::answer(agent_context::tail(name, max_bytes), [](const std::string& s) { return reply_text(s); });
  });
  register_body("agent_context_clear", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    return answer_null(agent_context::clear(name));
  });
  // Clearing everything is a command of its own and reads no arguments. A call to
  // agent_context_clear that lacks its name therefore fails and cannot widen into this one.
  register_body("agent_context_clear_all", [](const CommandCall&) -> Outcome {
    return answer_null(agent_context::clear_all());
  });

  // ---- memory files
  register_body("memory_list", [](const CommandCall&) -> Outcome {
    return replies::answer(memory::list(), [](const std::vector<memory::MemoryEntry>& v) { return memory::to_json(v); });
  });
  register_body("memory_read", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    return replies::answer(memory::read(name), [](const std::string& s) { return reply_text(s); });
  });
  register_body("memory_write", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    const auto content = HALM_TRY(arg_text(c, "content"));
    return answer_null(memory::write(name, content));
  });
  register_body("memory_append", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    const auto line = HALM_TRY(arg_text(c, "line"));
    return answer_null(memory::append(name, line));
  });
  register_body("memory_delete", [](const CommandCall& c) -> Outcome {
    const auto name = HALM_TRY(arg_text(c, "name"));
    return answer_null(memory::remove(name));
  });
  register_body("memory_mcp_server_path", [](const CommandCall&) -> Outcome {
    // Three outcomes stay distinct: a path, no path, and an error. reply_opt_text carries the
    // first two, so an absent path is an ordinary answer and not a failure.
    return replies::answer(memory::mcp_server_path(),
                      [](const std::optional<std::string>& p) { return reply_opt_text(p); });
  });
  register_body("memory_mcp_install_server", [](const CommandCall&) -> Outcome {
    // A successful install yields a plain string, so the page needs no case for a missing path
    // here.
    return replies::answer(memory::mcp_install_server(), [](const std::string& p) { return reply_text(p); });
  });

  // ---- agent memory
  register_body("agent_memory_list", [](const CommandCall& c) -> Outcome {
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    return replies::answer(agent_memory::list(agent),
                      [](const std::vector<agent_memory::AgentMemoryEntry>& v) { return agent_memory::to_json(v); });
  });
  register_body("agent_memory_read", [](const CommandCall& c) -> Outcome {
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    // Entries are addressed by agent and key together, so read, write and delete each require
    // both, while the list needs the agent alone.
    const auto key = HALM_TRY(arg_text(c, "key"));
    return replies::answer(agent_memory::read(agent, key), [](const std::string& s) { return reply_text(s); });
  });
  register_body("agent_memory_write", [](const CommandCall& c) -> Outcome {
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    const auto key = HALM_TRY(arg_text(c, "key"));
    const auto value = HALM_TRY(arg_text(c, "value"));
    // The write answers with the list of strings it got back, unlike memory_write. Replacing this
    // with answer_null would silently drop that list for the page.
    return replies::answer(agent_memory::write(agent, key, value),
                      [](const std::vector<std::string>& v) { return reply_text_list(v); });
  });
  register_body("agent_memory_delete", [](const CommandCall& c) -> Outcome {
    const auto agent = HALM_TRY(arg_text(c, "agentId"));
    const auto key = HALM_TRY(arg_text(c, "key"));
    return answer_null(agent_memory::remove(agent, key));
  });
}

}  // namespace halm::journal
