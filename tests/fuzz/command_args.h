// The argument readers of a sample of commands that take records, run on one
// argument object the way the dispatcher hands it to their bodies. Shared by
// the byte-level and the structure-aware targets.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

#include "agent/records.h"
#include "app/command.h"
#include "common/wire.h"
#include "email/records.h"
#include "pdf/export.h"
#include "pdf/records.h"
#include "photos/records.h"

namespace fuzz_args {

using namespace halm;

// An error must say something: an empty refusal reaches the page as nothing.
template <class R>
void answered(const R& r) {
  if (!r && r.error().empty()) std::abort();
}

inline void read_all(wire::Value args) {
  cmd::CommandCall c;
  c.name = "fuzz";
  c.args = std::move(args);
  answered(cmd::arg_record<email::NewEmail>(c, "e", email::read_new_email));
  answered(cmd::arg_record<email::EmailListFilter>(c, "filter", email::read_list_filter));
  answered(cmd::arg_opt_record<std::vector<email::EmailAttachmentIn>>(c, "attachments", email::read_attachment_list));
  answered(cmd::arg_record<photos::NewPhoto>(c, "p", photos::read_new_photo));
  answered(cmd::arg_record<photos::ListFilter>(c, "filter", photos::read_list_filter));
  answered(cmd::arg_record<agent::tools::ReindexProposal>(c, "proposal", agent::tools::read_reindex_proposal));
  answered(cmd::arg_record<agent::bot_bundle::ScaffoldSpec>(c, "scaffold", agent::bot_bundle::read_scaffold_spec));
  answered(cmd::arg_record<agent::bot_bundle::CorpusSpec>(c, "corpus", agent::bot_bundle::read_corpus_spec));
  static const cmd::RecordReader<pdf::PdfIr> ir_reader = pdf::read_ir;
  static const cmd::RecordReader<std::vector<pdf::MediaBlob>> media_reader =
      wire::value_reader(pdf::media_list_kind(), wire::Members::ByKey);
  answered(cmd::arg_record(c, "ir", ir_reader));
  answered(cmd::arg_record(c, "media", media_reader));
  // The plain readers on the same keys.
  answered(cmd::arg_text(c, "e"));
  answered(cmd::arg_opt_text_list(c, "filter"));
  answered(cmd::arg_bytes(c, "p"));
  answered(cmd::arg_u64(c, "proposal"));
  answered(cmd::arg_opt_i64(c, "scaffold"));
  answered(cmd::arg_f64(c, "corpus"));
  answered(cmd::arg_opt_u16(c, "ir"));
  answered(cmd::arg_string_map(c, "media"));
  answered(cmd::arg_i16_list(c, "attachments"));
  answered(cmd::arg_opt_bool(c, "e"));
}

}  // namespace fuzz_args
