// The renderer's one semantic gate: checks the decoded IR against the blobs in
// a fixed order (the first fault wins) and resolves lengths, columns and media.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/envelope.h"
#include "pdf/records.h"
#include "render/render_error.h"

namespace halm::render {

struct ResolvedPage {
  double width_pt = 0, height_pt = 0, margin_top_pt = 0, margin_right_pt = 0, margin_bottom_pt = 0,
         margin_left_pt = 0;
  std::uint32_t columns = 1;
  std::optional<std::string> numbering;
  const std::optional<std::vector<pdf::ChromeSpan>>* header = nullptr;
  const std::optional<std::vector<pdf::ChromeSpan>>* footer = nullptr;
};

struct ResolvedMedia {
  std::string mime;
  // Where the blob is mounted: "/media/<n>", n being the id's rank in ascending
  // byte order, so an id never becomes a path of the engine's file system.
  std::string path;
  double width_pt = 0;
};

// Refers to the IR's lists; must not outlive it.
struct ResolvedDoc {
  std::uint32_t version = 1;
  pdf::Profile profile = pdf::Profile::Doc;
  ResolvedPage page;
  std::string title;
  std::vector<std::string> author;
  const pdf::PdfIr* ir = nullptr;
  std::map<std::string, ResolvedMedia> media;
};

inline constexpr double kMinColumnPt = 1.0;

std::expected<ResolvedDoc, RenderError> check_and_resolve(const pdf::PdfIr& ir, const pdf::BlobMap& blobs);

std::expected<double, RenderError> parse_length(std::string_view path, std::string_view text);
std::optional<RenderError> check_color(std::string_view path, const std::optional<std::string>& color);
std::optional<RenderError> check_spans(const pdf::Spans& spans);
std::optional<RenderError> check_blocks(const std::vector<pdf::Block>& blocks, const pdf::MediaMap& media);
std::optional<RenderError> check_sheet(const pdf::SheetGrid& sheet);
std::optional<RenderError> check_slide(std::size_t index, const pdf::SlidePage& slide, const pdf::MediaMap& media);

}  // namespace halm::render
