// The page's commands of documents, notes and the indexer: arguments read in
// order, one store operation, the reply written.
#include "app/command.h"
#include "common/clock.h"
#include "search/docs.h"
#include "search/indexer_supervisor.h"
#include "search/notes.h"
#include "search/records.h"

// HALM_TRY ends a handler with the argument's error, so a command whose arguments cannot be read
// does not reach its store. cmd::answer pairs a result with the function that writes its value;
// answer_null serves the operations that have no value to report.
HALM_COMMANDS(search) {
  using namespace halm;
  using namespace halm::search;
  using cmd::CommandCall;
  using cmd::Outcome;
  using cmd::register_body;

  // ---- documents
  register_body("docs_add_chunk", [](const CommandCall& c) -> Outcome {
    // One clock reading serves as both added_at and the job's queued_at; for a chunk stored
    // before, the upsert keeps the old added_at.
    auto chunk = HALM_TRY(cmd::arg_record<NewDocChunk>(c, "c", new_doc_chunk_from_json));
    return cmd::answer(add_chunk(chunk, clock::now_ms()), cmd::reply_int);
  });
  register_body("docs_search_hybrid", [](const CommandCall& c) -> Outcome {
    auto query = HALM_TRY(cmd::arg_text(c, "query"));
    // k goes on as it came; docs_search clamps it to 1..100, so 0 asks for one hit and 500 for a
    // hundred.
    auto k = HALM_TRY(cmd::arg_i64(c, "k"));
    auto prefix = HALM_TRY(cmd::arg_opt_text(c, "docIdPrefix"));
    return cmd::answer(docs_search_hybrid_entry(query, k, prefix), doc_search_hits_to_json);
  });
  register_body("docs_list_doc_ids_by_prefix", [](const CommandCall& c) -> Outcome {
    auto prefix = HALM_TRY(cmd::arg_text(c, "prefix"));
    // The added % makes the prefix a LIKE pattern, in which the caller's own % and _ stay
    // wildcards: "a_" also lists "ab1". An empty prefix lists every live document id.
    return cmd::answer(list_doc_ids_by_prefix(prefix + "%"), cmd::reply_text_list);
  });
  register_body("docs_list_chunks_for_doc", [](const CommandCall& c) -> Outcome {
    auto doc_id = HALM_TRY(cmd::arg_text(c, "docId"));
    return cmd::answer(list_chunks_for_doc(doc_id), doc_chunk_rows_to_json);
  });
  register_body("docs_set_context_blurb", [](const CommandCall& c) -> Outcome {
    auto doc_id = HALM_TRY(cmd::arg_text(c, "docId"));
    auto idx = HALM_TRY(cmd::arg_i64(c, "chunkIdx"));
    auto blurb = HALM_TRY(cmd::arg_text(c, "blurb"));
    // A chunk that is not there also answers null, so the page cannot tell it from a stored blurb.
    return cmd::answer_null(set_context_blurb(doc_id, idx, blurb));
  });
  register_body("docs_soft_delete_doc", [](const CommandCall& c) -> Outcome {
    auto doc_id = HALM_TRY(cmd::arg_text(c, "docId"));
    // The count is of chunks, not documents; 0 means that the id is unknown or that its chunks
    // were deleted before.
    return cmd::answer(soft_delete_doc(doc_id, clock::now_ms()), cmd::reply_uint);
  });

  // ---- indexer
  register_body("indexer_status", [](const CommandCall&) -> Outcome {
    return ipc_json_opt_indexer_decision(current_indexer_decision());
  });
  register_body("indexer_set_mode", [](const CommandCall& c) -> Outcome {
    auto mode = HALM_TRY(cmd::arg_text(c, "mode"));
    return cmd::answer_null(indexer_set_mode(mode));
  });

  // ---- notes
  register_body("notes_list", [](const CommandCall&) -> Outcome {
    return cmd::answer(notes::list_all(), note_rows_to_json);
  });
  register_body("notes_upsert", [](const CommandCall& c) -> Outcome {
    auto note = HALM_TRY(cmd::arg_record<NoteRow>(c, "note", note_row_from_json));
    return cmd::answer_null(notes::upsert_note(note));
  });
  register_body("notes_bulk_upsert", [](const CommandCall& c) -> Outcome {
    // The list is read whole before the store is called, so a list that does not parse writes no
    // note.
    auto list = HALM_TRY(cmd::arg_record<std::vector<NoteRow>>(c, "notes", note_rows_from_json));
    return cmd::answer(notes::bulk_upsert(list), cmd::reply_uint);
  });
  register_body("notes_delete", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_text(c, "id"));
    return cmd::answer_null(notes::delete_note(id));
  });
  register_body("notes_search", [](const CommandCall& c) -> Outcome {
    auto query = HALM_TRY(cmd::arg_text(c, "query"));
    return cmd::answer(notes::search_ids(query), cmd::reply_text_list);
  });
  register_body("notes_meta_get", [](const CommandCall& c) -> Outcome {
    auto key = HALM_TRY(cmd::arg_text(c, "key"));
    return cmd::answer(notes::meta_get(key), cmd::reply_opt_text);
  });
  register_body("notes_meta_set", [](const CommandCall& c) -> Outcome {
    auto key = HALM_TRY(cmd::arg_text(c, "key"));
    auto value = HALM_TRY(cmd::arg_text(c, "value"));
    return cmd::answer_null(notes::meta_set(key, value));
  });
}
