/*
 * Turns the agent and bot records into JSON text and reads the ones the page sends back into
 * structs. Each writer fills one object through a callback, and the order of the field calls is
 * the order of the output. Each reader describes its record once, as a list of keys bound to
 * struct members, and lets the shared record reader do the parsing and word the errors.
 */
#include "agent/records.h"

#include "common/json_writer.h"

namespace w = halm::wire;

namespace halm::agent::tools {

std::string serialize_index_health(const IndexHealth& h) {
  // An unset last_failure_reason is passed on as an empty optional, so the writer, not this
  // function, decides how absence looks.
  return w::json_object([&](w::ObjectWriter& o) {
    o.field("recent_failures", h.recent_failures)
        .field("last_failure_reason", h.last_failure_reason)
        .field("stale_thumb_errors", h.stale_thumb_errors)
        .field("watched_dir_count", h.watched_dir_count);
  });
}

std::string serialize_index_status(const IndexStatus& s) {
  return w::json_object([&](w::ObjectWriter& o) {
    o.field("photos_indexed", s.photos_indexed)
        .field("photos_with_thumb", s.photos_with_thumb)
        .field("photos_with_embedding", s.photos_with_embedding)
        .field("embed_jobs_pending", s.embed_jobs_pending)
        .field("embed_jobs_running", s.embed_jobs_running)
        .field("embed_jobs_failed", s.embed_jobs_failed);
    // The mode is an enum, so the search module writes it and owns its spelling. The call sits
    // between the counts and mode_reason because members come out in call order.
    search::serialize_indexer_mode_field(o, "mode", s.mode);
    o.field("mode_reason", s.mode_reason);
  });
}

std::string serialize_reindex_proposal(const ReindexProposal& p) {
  return w::json_object([&](w::ObjectWriter& o) { o.field("reason", p.reason).field("watched_dir", p.watched_dir); });
}

// The fixed "kind" value marks this reply as a request for confirmation. The proposal is already
// serialized JSON, so it goes in with field_raw; a plain field would write it as a quoted string.
std::string serialize_reindex_reply(const ReindexReply& r) {
  return w::json_object([&](w::ObjectWriter& o) {
    o.field("kind", "reindex_required_confirmation")
        .field_raw("proposal", serialize_reindex_proposal(r.proposal))
        .field("estimated_cost_label", r.estimated_cost_label);
  });
}

std::expected<ReindexProposal, std::string> read_reindex_proposal(const wire::Value& v) {
  // Built on the first call and shared by later ones; C++ makes that initialization thread-safe.
  // The keys must stay the same as in serialize_reindex_proposal, so that a proposal sent out in a
  // reply can be read back.
  static const auto kind = w::record(w::RecordSpec<ReindexProposal>("ReindexProposal")
                                         .required("reason", &ReindexProposal::reason, w::text())
                                         .optional("watched_dir", &ReindexProposal::watched_dir, w::text()));
  return w::read_value(kind, v, w::Members::InOrder);
}

std::string serialize_corpus_index_stats(const CorpusIndexStats& s) {
  return w::json_object([&](w::ObjectWriter& o) {
    o.field("agent_id", s.agent_id).field("files_indexed", s.files_indexed).field("chunks_written", s.chunks_written);
    // The array is opened inside the object and must be closed with end() before the object itself
    // is completed.
    o.array("skipped").items(s.skipped).end();
  });
}

}  // namespace halm::agent::tools

namespace halm::agent::bot_bundle {

std::expected<ScaffoldSpec, std::string> read_scaffold_spec(const wire::Value& v) {
  // The order of these entries is also the order of the array form, so moving one changes what a
  // position means: the fourth value is corpusMode, the eighth exposeMcp. The first four must be
  // present. expose_mcp stays an optional, which keeps "not sent" apart from an explicit false.
  static const auto kind =
      w::record(w::RecordSpec<ScaffoldSpec>("ScaffoldSpec")
                    .required("botId", &ScaffoldSpec::bot_id, w::text())
                    .required("name", &ScaffoldSpec::name, w::text())
                    .required("instructions", &ScaffoldSpec::instructions, w::text())
                    .required("corpusMode", &ScaffoldSpec::corpus_mode, w::text())
                    .optional("corpusSource", &ScaffoldSpec::corpus_source, w::text())
                    .optional("welcomeMessage", &ScaffoldSpec::welcome_message, w::text())
                    .optional("suggestedQuestions", &ScaffoldSpec::suggested_questions, w::list(w::text()))
                    .optional("exposeMcp", &ScaffoldSpec::expose_mcp, w::boolean()));
  return w::read_value(kind, v, w::Members::InOrder);
}

std::string serialize_scaffold_result(const ScaffoldResult& r) {
  return w::json_object([&](w::ObjectWriter& o) {
    o.field("botId", r.bot_id).field("folderPath", r.folder_path).field("filesCopied", r.files_copied);
  });
}

// The mode is taken as plain text with no list of allowed values here, so a caller has to check it
// before acting on it. For example, ["none"] gives mode "none" and an empty source.
std::expected<CorpusSpec, std::string> read_corpus_spec(const wire::Value& v) {
  // The source may be left off the end of the array form.
  static const auto kind =
      w::record(w::RecordSpec<CorpusSpec>("CorpusSpec")
                    .required("mode", &CorpusSpec::mode, w::text())
                    .defaulted("source", &CorpusSpec::source, w::optional(w::text())));
  return w::read_value(kind, v, w::Members::InOrder);
}

std::string serialize_set_corpus_result(const SetCorpusResult& r) {
  // These keys are camelCase, unlike those of the tools namespace above; they are part of the wire
  // format and don't follow the struct member names.
  return w::json_object([&](w::ObjectWriter& o) {
    o.field("botId", r.bot_id)
        .field("folderPath", r.folder_path)
        .field("filesCleared", r.files_cleared)
        .field("filesCopied", r.files_copied);
  });
}

std::string serialize_bot_pack_result(const BotPackResult& r) {
  // bundle_b64 is written as it stands, so it must already be base64 text when the record gets
  // here.
  return w::json_object([&](w::ObjectWriter& o) {
    o.field("bundleB64", r.bundle_b64)
        .field("bundleBytes", r.bundle_bytes)
        .field("filesPacked", r.files_packed)
        .field("corpusFiles", r.corpus_files);
  });
}

std::string serialize_bot_unpack_result(const BotUnpackResult& r) {
  return w::json_object([&](w::ObjectWriter& o) {
    o.field("botId", r.bot_id).field("folderPath", r.folder_path).field("filesExtracted", r.files_extracted);
  });
}

}  // namespace halm::agent::bot_bundle
