// The renderer child's pipeline: envelope, IR, checks, data document, closed
// world, compile and PDF, each stage ending the render at its first refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/envelope.h"
#include "pdf/records.h"
#include "render/engine.h"
#include "render/render_error.h"

namespace halm::render {

inline constexpr std::uint64_t kOutputCap = 536870912;  // 2^29

// The font blobs whose header reads as a font file or collection, in order.
std::vector<std::string_view> load_font_set(const std::vector<std::string_view>& files);

// The closed world of one render: main template of the profile, shared
// template, "/ir.json" and the blobs under "/media/<rank>".
std::expected<FileMap, RenderError> build_file_map(const pdf::PdfIr& ir, const pdf::BlobMap& blobs);

std::expected<std::string, RenderError> render(const pdf::PdfIr& ir, const pdf::BlobMap& blobs, TypstEngine& engine,
                                               const std::vector<std::string_view>& font_files);
std::expected<std::string, RenderError> render_envelope(std::string_view input, TypstEngine& engine,
                                                        const std::vector<std::string_view>& font_files);

// The worker's whole run over its standard streams; answers the exit code.
int worker_main(int argc, const char* const* argv);

}  // namespace halm::render
