// The page's PDF export command.
#include "app/command.h"
#include "pdf/export.h"

namespace halm::pdf {
namespace {

cmd::BytesOutcome pdf_render_body(const cmd::CommandCall& c) {
  // Both readers are built on the first call and reused afterwards.
  static const cmd::RecordReader<PdfIr> ir_reader = read_ir;
  static const cmd::RecordReader<std::vector<MediaBlob>> media_reader =
      wire::value_reader(media_list_kind(), wire::Members::ByKey);
  auto ir = HALM_TRY(cmd::arg_record(c, "ir", ir_reader));
  auto media = HALM_TRY(cmd::arg_record(c, "media", media_reader));
  // Looked up after the arguments are read, so a bad argument is reported ahead of a program that
  // cannot be found.
  auto program = self_program();
  if (!program) return std::unexpected(program.error().message());
  // The media is moved because render_pdf empties the list as it goes.
  return render_pdf(ir, std::move(media), *program);
}

}  // namespace

HALM_COMMANDS(pdf) { cmd::register_bytes_body("pdf_render", pdf_render_body); }

}  // namespace halm::pdf
