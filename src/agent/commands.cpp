// The agent tools' and bots' commands: each reads its arguments in order,
// calls one plain function and answers through the reply adapter.
#include "agent/agent_corpus.h"
#include "agent/agent_tools.h"
#include "agent/doc_tools.h"
#include "agent/mail_tools.h"
#include "audit/audit.h"
#include "agent/bot_bundle.h"
#include "agent/records.h"
#include "app/command.h"
#include "photos/records.h"

// Ties each command name to a lambda without captures. HALM_TRY leaves the lambda at the first
// argument that cannot be read, so the function behind it is not called, and the order of the
// reads decides which of several bad arguments is reported. Functions that already return an
// Outcome are returned directly; other results go through cmd::answer with a serializer, or
// through cmd::answer_null when there is no value to send. The command names and argument keys are
// what callers send, so changing either breaks them.
HALM_COMMANDS(agent) {
  using namespace halm;
  using cmd::CommandCall;
  using cmd::Outcome;
  namespace tools = agent::tools;
  namespace corpus = agent::corpus;
  namespace bots = agent::bot_bundle;

  // ---- audit log and audited tools
  cmd::register_body("agent_audit_recent", [](const CommandCall& c) -> Outcome {
    // The agent id is optional here, while the agent tools below require it; an absent one reaches
    // audit_recent as an empty optional.
    auto agent = HALM_TRY(cmd::arg_opt_text(c, "agentId"));
    auto limit = HALM_TRY(cmd::arg_i64(c, "limit"));
    // The limit is clamped before the query sees it. The result is JSON text already, so the
    // serializer hands it through unchanged; quoting it again would turn the rows into one string.
    return cmd::answer(audit::audit_recent(storage::pool(), agent, audit::clamp_audit_limit(limit)),
                       [](const std::string& json) { return json; });
  });
  cmd::register_body("agent_search_photos", [](const CommandCall& c) -> Outcome {
    auto agent = HALM_TRY(cmd::arg_text(c, "agentId"));
    // The reader function turns the nested argument into a typed filter, so a malformed one ends
    // the command before the search starts.
    auto filter = HALM_TRY(cmd::arg_record<photos::ListFilter>(c, "filter", photos::read_list_filter));
    return tools::search_photos(agent, filter);
  });
  cmd::register_body("agent_search_photos_text", [](const CommandCall& c) -> Outcome {
    auto agent = HALM_TRY(cmd::arg_text(c, "agentId"));
    auto query = HALM_TRY(cmd::arg_text(c, "query"));
    auto k = HALM_TRY(cmd::arg_i64(c, "k"));
    return tools::search_photos_text(agent, query, k);
  });
  cmd::register_body("agent_find_similar_photos", [](const CommandCall& c) -> Outcome {
    auto agent = HALM_TRY(cmd::arg_text(c, "agentId"));
    // The key is "photoId" here but "id" in agent_get_photo; the two are not interchangeable.
    auto id = HALM_TRY(cmd::arg_i64(c, "photoId"));
    // Passed on as the signed number that was read: no clamp is applied at this level, unlike the
    // audit limit above.
    auto k = HALM_TRY(cmd::arg_i64(c, "k"));
    return tools::find_similar_photos(agent, id, k);
  });
  cmd::register_body("agent_get_photo", [](const CommandCall& c) -> Outcome {
    auto agent = HALM_TRY(cmd::arg_text(c, "agentId"));
    auto id = HALM_TRY(cmd::arg_i64(c, "id"));
    return tools::get_photo(agent, id);
  });
  cmd::register_body("agent_get_index_health", [](const CommandCall& c) -> Outcome {
    auto agent = HALM_TRY(cmd::arg_text(c, "agentId"));
    return tools::index_health(agent);
  });
  cmd::register_body("agent_get_index_status", [](const CommandCall& c) -> Outcome {
    auto agent = HALM_TRY(cmd::arg_text(c, "agentId"));
    return tools::index_status(agent);
  });
  cmd::register_body("agent_request_reindex", [](const CommandCall& c) -> Outcome {
    auto agent = HALM_TRY(cmd::arg_text(c, "agentId"));
    // The whole proposal is parsed first, so request_reindex only runs with a complete record.
    auto proposal = HALM_TRY(cmd::arg_record<tools::ReindexProposal>(c, "proposal", tools::read_reindex_proposal));
    return tools::request_reindex(agent, proposal);
  });
  cmd::register_body("agent_search_emails", [](const CommandCall& c) -> Outcome {
    auto agent = HALM_TRY(cmd::arg_text(c, "agentId"));
    auto query = HALM_TRY(cmd::arg_text(c, "query"));
    auto k = HALM_TRY(cmd::arg_i64(c, "k"));
    // The mail tools are given the store pool explicitly; query_doc below gets the same pool
    // through its default argument.
    return tools::search_emails(storage::pool(), agent, query, k);
  });
  cmd::register_body("agent_get_thread", [](const CommandCall& c) -> Outcome {
    auto agent = HALM_TRY(cmd::arg_text(c, "agentId"));
    auto thread = HALM_TRY(cmd::arg_text(c, "threadId"));
    return tools::get_thread(storage::pool(), agent, thread);
  });
  cmd::register_body("agent_query_doc", [](const CommandCall& c) -> Outcome {
    auto agent_id = HALM_TRY(cmd::arg_text(c, "agentId"));
    auto query = HALM_TRY(cmd::arg_text(c, "query"));
    auto k = HALM_TRY(cmd::arg_i64(c, "k"));
    // Leaving this out is meaningful: query_doc then searches the agent's own corpus only, whereas
    // a given prefix is matched as a LIKE pattern instead.
    auto prefix = HALM_TRY(cmd::arg_opt_text(c, "docIdPrefix"));
    return tools::query_doc(agent_id, query, k, prefix);
  });

  // ---- agent corpora
  cmd::register_body("agent_index_corpus", [](const CommandCall& c) -> Outcome {
    auto agent = HALM_TRY(cmd::arg_text(c, "agentId"));
    auto folder = HALM_TRY(cmd::arg_text(c, "folder"));
    // The indexing function belongs to the corpus namespace but its serializer to tools, so a
    // change to the stats record touches both.
    return cmd::answer(corpus::index_folder(agent, folder), tools::serialize_corpus_index_stats);
  });
  cmd::register_body("agent_clear_corpus", [](const CommandCall& c) -> Outcome {
    auto agent = HALM_TRY(cmd::arg_text(c, "agentId"));
    return cmd::answer(corpus::clear_corpus(agent), cmd::reply_uint);
  });
  cmd::register_body("agent_list_corpus_pdfs", [](const CommandCall& c) -> Outcome {
    // Takes a folder and no agent id, so the listing is not tied to an agent's indexed corpus.
    auto folder = HALM_TRY(cmd::arg_text(c, "folder"));
    return cmd::answer(corpus::list_corpus_pdfs(folder), cmd::reply_text_list);
  });
  cmd::register_body("agent_read_file_bytes", [](const CommandCall& c) -> Outcome {
    auto path = HALM_TRY(cmd::arg_text(c, "path"));
    return cmd::answer(corpus::read_file_bytes(path), cmd::reply_bytes);
  });

  // ---- bot folders and bundles
  cmd::register_body("bot_scaffold", [](const CommandCall& c) -> Outcome {
    auto spec = HALM_TRY(cmd::arg_record<bots::ScaffoldSpec>(c, "spec", bots::read_scaffold_spec));
    return cmd::answer(bots::scaffold(spec), bots::serialize_scaffold_result);
  });
  cmd::register_body("bot_set_corpus", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_text(c, "botId"));
    // Uses the same key and reader as bot_pack, so both commands accept the same corpus record,
    // and a change to the reader affects both.
    auto spec = HALM_TRY(cmd::arg_record<bots::CorpusSpec>(c, "corpus", bots::read_corpus_spec));
    return cmd::answer(bots::set_corpus(id, spec), bots::serialize_set_corpus_result);
  });
  cmd::register_body("bot_corpus_path", [](const CommandCall& c) -> Outcome {
    // The corpus arrives as two flat arguments here instead of a "corpus" record; only the source
    // may be left out.
    auto id = HALM_TRY(cmd::arg_text(c, "botId"));
    auto mode = HALM_TRY(cmd::arg_text(c, "corpusMode"));
    auto source = HALM_TRY(cmd::arg_opt_text(c, "corpusSource"));
    return cmd::answer(bots::corpus_path(id, mode, source), cmd::reply_text);
  });
  cmd::register_body("bot_folder_path", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_text(c, "botId"));
    return cmd::answer(bots::folder_path(id), cmd::reply_text);
  });
  cmd::register_body("bot_folder_exists", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_text(c, "botId"));
    return cmd::answer(bots::folder_exists(id), cmd::reply_bool);
  });
  cmd::register_body("bot_delete_folder", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_text(c, "botId"));
    // There is no value to send back, so success is answered with null.
    return cmd::answer_null(bots::delete_folder(id));
  });
  cmd::register_body("bot_show_in_folder", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_text(c, "botId"));
    return cmd::answer_null(bots::show_in_folder(id));
  });
  cmd::register_body("bot_pack", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_text(c, "botId"));
    // The corpus description comes from the caller as a required argument, alongside the bot id.
    auto spec = HALM_TRY(cmd::arg_record<bots::CorpusSpec>(c, "corpus", bots::read_corpus_spec));
    return cmd::answer(bots::pack_bot(id, spec), bots::serialize_bot_pack_result);
  });
  cmd::register_body("bot_unpack", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_text(c, "botId"));
    auto b64 = HALM_TRY(cmd::arg_text(c, "bundleB64"));
    // The bundle travels as base64 text. unpack_bot refuses an existing bot folder before
    // decoding, and applies its limit to the decoded bytes: 100000000 bytes take 133333336
    // characters with padding.
    return cmd::answer(bots::unpack_bot(id, b64), bots::serialize_bot_unpack_result);
  });
}
