// Bench helper: the closed world the renderer would hand its engine for the
// envelope on stdin, in the engine driver's own input format, on stdout. The
// bench runs the bare driver on it beside the full renderer child.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "pdf/envelope.h"
#include "pdf/records.h"
#include "render/embedded.h"
#include "render/node_engine.h"
#include "render/pipeline.h"

int main() {
  using namespace halm;
  std::string in((std::istreambuf_iterator<char>(std::cin)), {});
  auto env = pdf::decode_envelope(in);
  if (!env) return std::fprintf(stderr, "%s\n", env.error().c_str()), 1;
  auto ir = pdf::parse_ir(env->ir_json);
  if (!ir) return std::fprintf(stderr, "%s\n", ir.error().c_str()), 1;
  auto files = render::build_file_map(*ir, env->blobs);
  if (!files) return std::fprintf(stderr, "%s\n", files.error().message.c_str()), 1;
  std::string out = render::encode_engine_input(*files, render::load_font_set(render::embedded_fonts()));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
