/*
 * Takes one render from typed input to PDF bytes. Media becomes a sorted blob map and the IR
 * becomes JSON; both are tested against the envelope caps, packed, and given to a worker on the
 * blocking pool. A refusal, a task that did not finish and a worker error each log one line and
 * return a text.
 */
#include "pdf/export.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "common/threads.h"

namespace halm::pdf {

const wire::Kind<std::vector<MediaBlob>>& media_list_kind() {
  static const auto k = wire::list(wire::record(wire::RecordSpec<MediaBlob>("MediaBlob")
                                                    .required("id", &MediaBlob::id, wire::text())
                                                    .required("bytes", &MediaBlob::bytes, wire::list(wire::u8()))));
  return k;
}

BlobMap btree_map_from_vec(std::vector<std::pair<std::string, std::string>> pairs) {
  // Equal ids keep their given order through a stable sort, so the later one overwrites: a=1, b=2,
  // a=3 ends as a=3, b=2.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  BlobMap out;
  for (auto& [id, bytes] : pairs) out.insert_or_assign(std::move(id), std::move(bytes));
  return out;
}

std::expected<std::string, std::string> render_pdf(const PdfIr& ir, std::vector<MediaBlob> media,
                                                   const WorkerProgram& program) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(media.size());
  for (auto& m : media) {
    // A string cannot take over a vector's storage, so the bytes are copied.
    pairs.emplace_back(std::move(m.id), std::string(m.bytes.begin(), m.bytes.end()));
    m.bytes = {};
  }
  BlobMap blobs = btree_map_from_vec(std::move(pairs));

  std::string ir_json;
  ir_json.reserve(128);
  write_ir(ir, ir_json);

  // What the child would refuse for its caps is refused here, in its words,
  // before a field length could wrap past 32 bits.
  if (auto refusal = envelope_refusal(ir_json, blobs)) {
    hostlog::line(fmt::format("[halm:pdf] render refused before spawn: envelope caps, blobs={}", blobs.size()));
    return std::unexpected("envelope: the PDF engine refused this document: the envelope on stdin is malformed: " +
                           *refusal);
  }
  // Shared ownership lets the task below be copied without copying the bytes. The task moves the
  // string out, so it can run usefully once, and the size is noted before that.
  auto envelope = std::make_shared<std::string>(encode_envelope(ir_json, blobs));
  const std::size_t envelope_bytes = envelope->size();
  ir_json = {};
  // The envelope has its own copy by now, so the map's blobs are released before the wait.
  blobs = {};

  auto started = std::chrono::steady_clock::now();
  auto joined = runtime::run_blocking([envelope, program] { return render_blocking(program, std::move(*envelope)); });
  // Two layers of failure: this one means the task itself did not complete, while the render's own
  // error sits inside the joined value.
  if (!joined) {
    hostlog::line("[halm:pdf] render failed: worker-join");
    return std::unexpected("worker-join: " + joined.error().what.value_or("task failed"));
  }
  auto& r = *joined;
  // Counted from before the task was handed over, so any wait for a pool thread is included.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!r) {
    // Kinds and sizes only: nothing of the document reaches the log.
    hostlog::line(fmt::format("[halm:pdf] render failed: kind={} envelope_bytes={} ms={}",
                              r.error().kind == PdfWorkerError::Kind::Refused ? "refused" : worker_error_kind(r.error()),
                              envelope_bytes, ms));
    return std::unexpected(r.error().message());
  }
  hostlog::line(fmt::format("[halm:pdf] render ok: envelope_bytes={} pdf_bytes={} ms={}", envelope_bytes, r->size(), ms));
  return std::move(*r);
}

}  // namespace halm::pdf
