// pdf_render's plain function: IR and media in, PDF bytes or one error text out.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/record.h"
#include "pdf/envelope.h"
#include "pdf/records.h"
#include "pdf/worker.h"

namespace halm::pdf {

// One media file sent with the document: {"id", "bytes"} (other keys ignored)
// or [id, bytes]; bytes are integers 0 to 255.
struct MediaBlob {
  std::string id;
  std::vector<std::uint8_t> bytes;
};
const wire::Kind<std::vector<MediaBlob>>& media_list_kind();

// Id to bytes in ascending id order; of equal ids the one given last stays.
BlobMap btree_map_from_vec(std::vector<std::pair<std::string, std::string>> pairs);

// Writes the IR, packs the envelope and runs the renderer child on the
// blocking pool, waiting for it without holding the caller's thread busy.
std::expected<std::string, std::string> render_pdf(const PdfIr& ir, std::vector<MediaBlob> media,
                                                   const WorkerProgram& program);

}  // namespace halm::pdf
