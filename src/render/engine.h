// The typesetting engine behind one small interface: the renderer hands it a
// closed world (the file map and the font blobs) and gets the PDF back, or the
// stage that failed with the engine's own message texts.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halm::render {

// Absolute virtual path ("/templates/main.typ", "/ir.json", "/media/0") to bytes.
using FileMap = std::map<std::string, std::string>;

struct EngineFailure {
  enum class Stage { World, Compile, Export };
  Stage stage = Stage::Compile;
  std::vector<std::string> messages;  // in the engine's order; warnings never
};

class TypstEngine {
 public:
  virtual ~TypstEngine() = default;
  // Compiles "/templates/main.typ" of the file map with exactly these fonts
  // (ours first) and exports the PDF with the exporter's default options.
  virtual std::expected<std::string, EngineFailure> compile_pdf(const FileMap& files,
                                                                const std::vector<std::string_view>& fonts) = 0;
};

// The engine of this build: node running the embedded driver over the
// typst-ts compiler package that sits beside the executable.
//
// Limits of this engine build, which the world alone cannot close:
// - It adds the machine's fonts and its own after our blobs. Ours come first
//   and win equal matches; the templates set text(fallback: false), so a
//   glyph missing from our faces is never drawn from a machine font.
// - It answers datetime.today() from the clock. The templates never call it
//   and set document(date: none), so the same document gives the same bytes.
// - It would fetch a package named in an import. The templates import no
//   package and evaluate no IR text; HOME, the caches and the proxies point
//   at the missing root and a closed loopback port besides.
// The template lint test holds the templates to all three.
std::unique_ptr<TypstEngine> node_engine();

// Where the engine's virtual files live. It must not exist on the machine, so
// that nothing a document names can be found on disk.
inline constexpr std::string_view kEngineRoot = "/nonexistent/halm-render";

}  // namespace halm::render
