// The one error value of the renderer child: a kind with its fixed text and
// the message built from the values it carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halm::render {

// Defines the one failure value that render steps hand back and the builders that make it. A step
// calls a builder under err and returns the RenderError by value up to the worker, which prints
// the kind's text and the message. The enumerators' order matters: kind_text uses the value as an
// index into a table of names, so a new kind goes to the same place in both lists.
enum class RenderKind : std::uint8_t {
  IrVersion, MediaMimeRefused, LinkSchemeRefused, MediaBlobMissing, MediaBlobUndeclared, ImageMediaUnknown,
  ParaLeadingAmbiguous, TableRagged, TableColumnsMismatch, TableColumnWeight, BadLength, BadColor,
  ProfilePayloadMismatch, SheetCellSpan, SheetCellOverlap, SheetHole, SlideFlowColumns, SlidePad, SlideTextSize,
  SlideFrame, BadIr, Compile, PdfExport, Envelope, OutputTooLarge, FontSetEmpty,
};

// Code should tell errors apart by kind; the message changes with the values filled in.
struct RenderError {
  RenderKind kind;
  std::string message;
  // The view leads to static text, so it stays valid after the error is gone.
  std::string_view kind_text() const;
};

// k must be one of the enumerators, because it indexes the table without a range check.
std::string_view kind_text(RenderKind k);

// A number in messages: the shortest decimal that reads back, never in
// exponent form, without a fraction when whole ("2", "0.5", "-1.5").
std::string plain_number(double d);

namespace err {
// The views passed to these builders are copied into the message and need not outlive the call.
RenderError ir_version(std::uint32_t version);
RenderError media_mime_refused(std::string_view id, std::string_view mime);
RenderError link_scheme_refused(std::string_view target);
RenderError media_blob_missing(std::string_view id);
RenderError media_blob_undeclared(std::string_view id);
RenderError image_media_unknown(std::string_view id);
RenderError para_leading_ambiguous();
RenderError table_ragged(std::uint64_t row, std::uint64_t cells, std::uint64_t expected);
// Both counts have the same type, so swapped arguments would compile and only the message would be
// wrong.
RenderError table_columns_mismatch(std::uint64_t weights, std::uint64_t columns);
RenderError table_column_weight(std::uint64_t index, double weight);
RenderError bad_length(std::string_view field, std::string_view text);
RenderError bad_color(std::string_view field, std::string_view text);
RenderError profile_payload_mismatch(std::string_view profile, std::string_view payload);
// colspan comes before rowspan, in the order the message prints them.
RenderError sheet_cell_span(std::string_view sheet, std::uint64_t row, std::uint64_t column, std::uint32_t colspan,
                            std::uint32_t rowspan);
RenderError sheet_cell_overlap(std::string_view sheet, std::uint64_t row, std::uint64_t column);
RenderError sheet_hole(std::string_view sheet, std::uint64_t row, std::uint64_t column);
RenderError slide_flow_columns(std::uint64_t slide, std::uint32_t columns, std::uint32_t most);
RenderError slide_pad(std::uint64_t slide, std::string_view field, double value);
RenderError slide_text_size(std::uint64_t slide, double size);
RenderError slide_frame(std::uint64_t slide, std::string_view box);
RenderError bad_ir(std::string_view reason);
RenderError compile(const std::vector<std::string>& texts);
RenderError pdf_export(const std::vector<std::string>& texts);
RenderError envelope(std::string_view detail);
RenderError output_too_large(std::uint64_t size, std::uint64_t cap);
RenderError font_set_empty();
}  // namespace err

}  // namespace halm::render
