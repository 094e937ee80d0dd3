// The node driver layer: the wire format between the renderer and its node
// child, and the engine that runs it.
#pragma once

#include <filesystem>
#include <memory>

#include "render/engine.h"

namespace halm::render {

// In: file count, then (path, bytes) per file; font count, then bytes per
// font; every count and length a u32 little-endian.
std::string encode_engine_input(const FileMap& files, const std::vector<std::string_view>& fonts);
// Out: status 0, a u64 little-endian length and the PDF; or status 1 and the
// JSON {"stage","messages"}. Anything else is a broken answer.
std::expected<std::string, EngineFailure> decode_engine_output(std::string_view out);

struct NodeSetup {
  std::filesystem::path node;          // absolute, fixed at build time
  std::filesystem::path modules;       // the node_modules folder beside the executable
};
std::unique_ptr<TypstEngine> make_node_engine(NodeSetup setup);

}  // namespace halm::render
