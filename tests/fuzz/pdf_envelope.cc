// The renderer child's input: the envelope decoder, the IR reader and the
// checks after it, up to the closed world handed to the typesetting engine
// (a stand-in here that checks the world and answers a fixed PDF).
//
// First byte even: the rest is the envelope's bytes as the child reads them.
// First byte odd: the rest is IR JSON, wrapped in an envelope with two small
// media blobs (a PNG and a JPEG head) so the media checks are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/wire.h"
#include "pdf/envelope.h"
#include "render/embedded.h"
#include "render/engine.h"
#include "render/pipeline.h"

using namespace halm;

namespace {

class WorldCheck final : public render::TypstEngine {
 public:
  std::expected<std::string, render::EngineFailure> compile_pdf(const render::FileMap& files,
                                                                const std::vector<std::string_view>& fonts) override {
    if (fonts.empty() || !files.contains("/templates/main.typ") || !files.contains("/ir.json")) std::abort();
    // The data document is JSON, and no path of the world comes from a blob id.
    if (!wire::parse(files.at("/ir.json"))) std::abort();
    for (const auto& [path, bytes] : files)
      if (!path.starts_with("/templates/") && path != "/ir.json" && !path.starts_with("/media/")) std::abort();
    return std::string("%PDF-1.7\n%%EOF\n");
  }
};

const std::vector<std::string_view>& fonts() {
  static const std::vector<std::string_view> v = render::embedded_fonts();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string envelope;
  if (data[0] & 1) {
    static const char png[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x08\x08\x02\0\0\0";
    static const char jpeg[] = "\xff\xd8\xff\xe0\0\x10JFIF\0";
    static const pdf::BlobMap blobs{{"a", std::string(png, sizeof png - 1)}, {"b", std::string(jpeg, sizeof jpeg - 1)}};
    if (pdf::envelope_refusal(rest, blobs)) return 0;
    envelope = pdf::encode_envelope(rest, blobs);
  } else {
    envelope.assign(rest);
  }
  WorldCheck engine;
  auto r = render::render_envelope(envelope, engine, fonts());
  if (!r && r.error().message.empty()) std::abort();
  // Whatever decodes is one the writer may write, and reads back the same
  // (the reader takes blobs in any order; the writer puts them in id order).
  if (auto env = pdf::decode_envelope(envelope)) {
    if (pdf::envelope_refusal(env->ir_json, env->blobs)) std::abort();
    auto again = pdf::decode_envelope(pdf::encode_envelope(env->ir_json, env->blobs));
    if (!again || again->ir_json != env->ir_json || again->blobs != env->blobs) std::abort();
  }
  return 0;
}
