/*
 * Carries one render from envelope bytes to PDF bytes. worker_main reads standard input and hands
 * it to render_envelope, which decodes the envelope and parses the IR; render then builds the file
 * map, filters the fonts and calls the engine. The first failure becomes a RenderError and skips
 * the remaining steps. Standard streams are used only on behalf of worker_main, so the other
 * functions can run with any engine and font list.
 */
#include "render/pipeline.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/os_io.h"
#include "common/try.h"
#include "common/wire.h"
#include "render/checks.h"
#include "render/embedded.h"
#include "render/template_data.h"

namespace halm::render {
namespace {

// Does no bounds check: the caller must have shown that four bytes lie at this offset. sfnt fields
// are big-endian, so earlier bytes move up.
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

// An sfnt header with a table directory that lies inside the file.
bool sfnt_reads(std::string_view b, std::size_t at) {
  if (at + 12 > b.size()) return false;
  std::uint32_t tag = be32(b, at);
  if (tag != 0x00010000 && tag != 0x4F54544F /*OTTO*/ && tag != 0x74727565 /*true*/) return false;
  std::uint16_t tables = be16(b, at + 4);
  // Each directory record takes 16 bytes: ten tables at offset 0 need 12 + 160 = 172 bytes.
  if (tables == 0 || at + 12 + 16ull * tables > b.size()) return false;
  for (std::uint16_t t = 0; t < tables; ++t) {
    std::size_t rec = at + 12 + 16ull * t;
    // Table offsets count from the start of the file, not from this header. The sum is taken in 64
    // bits because 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 and pass the check.
    std::uint64_t off = be32(b, rec + 8), len = be32(b, rec + 12);
    if (off + len > b.size()) return false;
  }
  return true;
}

bool font_reads(std::string_view b) {
  if (b.size() >= 12 && be32(b, 0) == 0x74746366 /*ttcf*/) {
    std::uint32_t n = be32(b, 8);
    if (n == 0 || 12 + 4ull * n > b.size()) return false;
    // One unreadable face refuses the whole collection. The size check above keeps each 4-byte
    // offset read inside the file.
    for (std::uint32_t i = 0; i < n; ++i)
      if (!sfnt_reads(b, be32(b, 12 + 4 * i))) return false;
    return true;
  }
  return sfnt_reads(b, 0);
}

void write_wire_error(std::string_view kind, std::string_view message) {
  std::string line = "{\"kind\":";
  wire::append_json_string(line, kind);
  line += ",\"message\":";
  wire::append_json_string(line, message);
  line += "}\n";
  // A failed write is dropped, since there is no other stream to report it on; the exit code still
  // tells the parent.
  [[maybe_unused]] auto r = std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// All of standard input, or the system's text for the failed read.
std::expected<std::string, std::string> read_stdin() {
  auto bytes = os_io::read_fd(0);
  if (!bytes) return std::unexpected(os_io::os_error_text(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

// The result holds views of the same bytes, so the storage behind files must outlive it.
std::vector<std::string_view> load_font_set(const std::vector<std::string_view>& files) {
  std::vector<std::string_view> out;
  for (auto f : files)
    if (font_reads(f)) out.push_back(f);
  return out;
}

std::expected<FileMap, RenderError> build_file_map(const pdf::PdfIr& ir, const pdf::BlobMap& blobs) {
  const ResolvedDoc doc = HALM_TRY(check_and_resolve(ir, blobs));
  static constexpr std::string_view kMains[] = {"templates/doc.typ", "templates/sheet.typ", "templates/slides.typ"};
  FileMap files;
  // The profile's numeric value is the index, so kMains must follow the enum's order and gain an
  // entry with each new profile.
  files["/templates/main.typ"] = std::string(embedded_file(kMains[static_cast<std::size_t>(ir.profile)]));
  files["/templates/shared.typ"] = std::string(embedded_file("templates/shared.typ"));
  files["/ir.json"] = write_template_data(doc);
  // Blob ids never become engine paths: each is mounted under its rank.
  std::size_t rank = 0;
  // Ranks follow the map's iteration order: the third blob is "/media/2". The media paths written
  // into "/ir.json" have to use the same ranks.
  for (const auto& [id, bytes] : blobs) files["/media/" + std::to_string(rank++)] = bytes;
  return files;
}

std::expected<std::string, RenderError> render(const pdf::PdfIr& ir, const pdf::BlobMap& blobs, TypstEngine& engine,
                                               const std::vector<std::string_view>& font_files) {
  const FileMap files = HALM_TRY(build_file_map(ir, blobs));
  auto fonts = load_font_set(font_files);
  if (fonts.empty()) return std::unexpected(err::font_set_empty());
  auto pdf = engine.compile_pdf(files, fonts);
  if (!pdf) {
    const auto& f = pdf.error();
    // bad_ir takes a single reason, so World passes on only the first message, while the other two
    // stages keep them all.
    switch (f.stage) {
      case EngineFailure::Stage::World:
        return std::unexpected(err::bad_ir(f.messages.empty() ? std::string() : f.messages.front()));
      case EngineFailure::Stage::Compile:
        return std::unexpected(err::compile(f.messages));
      case EngineFailure::Stage::Export:
        return std::unexpected(err::pdf_export(f.messages));
    }
  }
  // The cap itself is allowed: 536870912 bytes pass, one more is refused.
  if (pdf->size() > kOutputCap) return std::unexpected(err::output_too_large(pdf->size(), kOutputCap));
  return std::move(*pdf);
}

std::expected<std::string, RenderError> render_envelope(std::string_view input, TypstEngine& engine,
                                                        const std::vector<std::string_view>& font_files) {
  auto env = pdf::decode_envelope(input);
  if (!env) return std::unexpected(err::envelope(env.error()));
  auto ir = pdf::parse_ir(env->ir_json);
  if (!ir) return std::unexpected(err::bad_ir(ir.error()));
  // Only the parsed IR is used from here on, so the JSON text is dropped before the compile.
  env->ir_json = {};
  return render(*ir, env->blobs, engine, font_files);
}

int worker_main(int argc, const char* const* argv) {
  // A parent that went away must fail a write, never end this process silently.
  ::signal(SIGPIPE, SIG_IGN);
  // Exit codes: 3 for wrong usage or a failed standard stream, 2 for a refused render, 0 for a PDF
  // written in full.
  if (argc != 2 || std::string_view(argv[1]) != "--render-pdf") {
    write_wire_error("usage", "usage: <binary> --render-pdf < envelope > out.pdf");
    return 3;
  }
  auto input = read_stdin();
  if (!input) {
    write_wire_error("stdin", input.error());
    return 3;
  }
  auto engine = node_engine();
  auto pdf = render_envelope(*input, *engine, embedded_fonts());
  if (!pdf) {
    write_wire_error(pdf.error().kind_text(), pdf.error().message);
    return 2;
  }
  // Part of the PDF may already be out when this fails, so only exit code 0 marks the output as
  // whole.
  if (os_io::write_all(1, *pdf) != 0) {
    write_wire_error("stdout", "the parent closed the pipe before the PDF was written");
    return 3;
  }
  return 0;
}

}  // namespace halm::render

// The entry the PDF library's renderer switch reaches weakly (it cannot depend on
// this library, which depends on it).
extern "C" int halm_render_worker_main(int argc, const char* const* argv) {
  return halm::render::worker_main(argc, argv);
}
