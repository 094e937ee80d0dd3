/*
 * Turns each reason for refusing a render into a RenderError, a kind plus a message with the
 * offending values filled in. The builders under err all go through make and judge nothing
 * themselves: the caller has already decided that the value is wrong. kind_text supplies the fixed
 * name that worker_main prints beside the message, and plain_number formats the doubles that
 * messages quote. No function here changes shared state, so they can be called in any order.
 */
#include "render/render_error.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace halm::render {
namespace {

// The separator goes before each text but the first: "a" and "b" give "a | b", a single text stays
// as it is and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += " | ";
    out += texts[i];
  }
  return out;
}

RenderError make(RenderKind k, std::string message) { return RenderError{k, std::move(message)}; }

}  // namespace

std::string_view kind_text(RenderKind k) {
  // The texts are matched to RenderKind by position alone: BadIr has the value 20 and takes the
  // entry at index 20. A kind added in the middle of one list but not the other would shift the
  // names after it, and nothing checks this at compile time.
  static constexpr std::string_view kTexts[] = {
      "ir-version", "media-mime-refused", "link-scheme-refused", "media-blob-missing", "media-blob-undeclared",
      "image-media-unknown", "para-leading-ambiguous", "table-ragged", "table-columns-mismatch",
      "table-column-weight", "bad-length", "bad-color", "profile-payload-mismatch", "sheet-cell-span",
      "sheet-cell-overlap", "sheet-hole", "slide-flow-columns", "slide-pad", "slide-text-size", "slide-frame",
      "bad-ir", "compile", "pdf-export", "envelope", "output-too-large", "font-set-empty"};
  return kTexts[static_cast<std::size_t>(k)];
}

// The qualifier is needed: inside the struct the plain name finds this member, which takes no
// argument, and hides the free function.
std::string_view RenderError::kind_text() const { return render::kind_text(kind); }

std::string plain_number(double d) {
  // NaN and the infinities have to leave first, because their text has no exponent for the code
  // below to find.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The longest shortest-form double, such as "-1.7976931348623157e+308", takes 24 characters, so
  // the buffer is large enough and the result's error code needs no check.
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double, so 0.1 gives "1e-01" and not a long tail.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // Shortest digits and the decimal exponent: "-1.25e+02" -> "125", exponent 2.
  bool neg = sci[0] == '-';
  std::size_t e = sci.find('e');
  std::string mant = sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
  // stoi takes the sign and leading zeros of the exponent: "+02" gives 2 and "-01" gives -1.
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  // Only the digits are kept, since the point is placed anew below: "1.25" becomes "125". Trailing
  // zeros go as well, but one digit stays so that zero is still "0".
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  int point = exp + 1;  // digits before the decimal point
  // The value is below one: 0.05 arrives as "5e-02", so point is -1 and one zero goes between "0."
  // and "5".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // A whole number gets zeros up to its full length and no fraction: 2000 is "2e+03", so point
    // is 4 and three zeros follow the "2".
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 125.5 has digits "1255" and point 3, which gives "125"
    // and "5".
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace err {

// v is the version that was found. The accepted version is fixed text in the message, so it has to
// change together with the check.
RenderError ir_version(std::uint32_t v) {
  return make(RenderKind::IrVersion,
              fmt::format("IR version {} is not 1 \u2014 this build's engine speaks version 1 only", v));
}
// The list of types is fixed text, not read from the check that refuses the media; a type added
// there must be added here, or the message misleads. The scheme list in link_scheme_refused has
// the same tie.
RenderError media_mime_refused(std::string_view id, std::string_view mime) {
  return make(RenderKind::MediaMimeRefused,
              fmt::format("media '{}' has mime '{}', which is outside the whitelist image/png, image/jpeg, "
                          "image/gif, image/webp, image/svg+xml",
                          id, mime));
}
RenderError link_scheme_refused(std::string_view target) {
  return make(RenderKind::LinkSchemeRefused,
              fmt::format("a link points at '{}', whose scheme is outside the whitelist http, https, mailto, tel "
                          "\u2014 a PDF link annotation is executed by the reader, so this door is the same class "
                          "as the media one",
                          target));
}
// Covers one direction of matching declarations with blobs, a declaration without a blob;
// media_blob_undeclared covers the other.
RenderError media_blob_missing(std::string_view id) {
  return make(RenderKind::MediaBlobMissing,
              fmt::format("media '{}' is declared in the IR but no blob was sent for it", id));
}
RenderError media_blob_undeclared(std::string_view id) {
  return make(RenderKind::MediaBlobUndeclared,
              fmt::format("blob '{}' was sent but the IR declares no media entry for it", id));
}
RenderError image_media_unknown(std::string_view id) {
  return make(RenderKind::ImageMediaUnknown,
              fmt::format("an image block points at media '{}', which the IR does not declare", id));
}
RenderError para_leading_ambiguous() {
  return make(RenderKind::ParaLeadingAmbiguous,
              "a paragraph states both a relative line spacing (leadingScale) and an absolute one (leadingPt) "
              "\u2014 \u00a717.3.1.33 names them as alternatives, and resolving the disagreement here would be a "
              "precedence rule nobody can see");
}
// Row 0 sets the expected count and rows are numbered from 0, so (2, 3, 4) reads "table row 2 has
// 3 cells but row 0 has 4".
RenderError table_ragged(std::uint64_t row, std::uint64_t cells, std::uint64_t expected) {
  return make(RenderKind::TableRagged,
              fmt::format("table row {} has {} cells but row 0 has {} \u2014 this door refuses a ragged table "
                          "rather than padding it, because padding would be the engine inventing content",
                          row, cells, expected));
}
RenderError table_columns_mismatch(std::uint64_t weights, std::uint64_t columns) {
  return make(RenderKind::TableColumnsMismatch,
              fmt::format("a table declares {} column weights for {} columns \u2014 a weight list that does not "
                          "describe the grid would draw the table at widths nobody authored",
                          weights, columns));
}
// Goes through plain_number because the refused weight may be NaN or infinite, and should show as
// "NaN" or "inf".
RenderError table_column_weight(std::uint64_t index, double weight) {
  return make(RenderKind::TableColumnWeight,
              fmt::format("table column weight {} is '{}' \u2014 a weight must be finite and greater than zero, or "
                          "the column it sizes collapses",
                          index, plain_number(weight)));
}
// The text is quoted as it was given, not as parsed, since this error means that parsing failed;
// field tells which setting held it.
RenderError bad_length(std::string_view field, std::string_view text) {
  return make(RenderKind::BadLength,
              fmt::format("{} = '{}' is not a length this engine can read (use mm, cm, in or pt)", field, text));
}
RenderError bad_color(std::string_view field, std::string_view text) {
  return make(RenderKind::BadColor,
              fmt::format("{} = '{}' is not a colour this engine can read (use #rrggbb)", field, text));
}
RenderError profile_payload_mismatch(std::string_view profile, std::string_view payload) {
  return make(RenderKind::ProfilePayloadMismatch,
              fmt::format("profile '{}' carries a '{}' payload, which belongs to a different profile \u2014 "
                          "accepting it would render one surface and silently drop the other",
                          profile, payload));
}
// The span is printed as columns by rows: colspan 3 and rowspan 1 read "spanning 3x1".
RenderError sheet_cell_span(std::string_view sheet, std::uint64_t row, std::uint64_t column, std::uint32_t colspan,
                            std::uint32_t rowspan) {
  return make(RenderKind::SheetCellSpan,
              fmt::format("sheet '{}' has a cell at row {}, column {} spanning {}x{}, which runs off the grid", sheet,
                          row, column, colspan, rowspan));
}
RenderError sheet_cell_overlap(std::string_view sheet, std::uint64_t row, std::uint64_t column) {
  return make(RenderKind::SheetCellOverlap,
              fmt::format("sheet '{}' places two cells on row {}, column {} \u2014 a merge that covers a position "
                          "another cell claims would paint over the numbers beside it",
                          sheet, row, column));
}
RenderError sheet_hole(std::string_view sheet, std::uint64_t row, std::uint64_t column) {
  return make(RenderKind::SheetHole,
              fmt::format("sheet '{}' leaves row {}, column {} with no cell and no merge covering it \u2014 this "
                          "door refuses a hole rather than padding it, because padding would be the engine "
                          "inventing a cell",
                          sheet, row, column));
}
// The upper limit comes from the caller, so the message follows the check: columns 3 and most 2
// read "asks for 3 flow columns; this build lays out 1 or 2".
RenderError slide_flow_columns(std::uint64_t slide, std::uint32_t columns, std::uint32_t most) {
  return make(RenderKind::SlideFlowColumns,
              fmt::format("slide {} asks for {} flow columns; this build lays out 1 or {}", slide, columns, most));
}
// field names the inset at fault, so one builder serves all sides of the page.
RenderError slide_pad(std::uint64_t slide, std::string_view field, double value) {
  return make(RenderKind::SlidePad,
              fmt::format("slide {} sets {} to '{}' \u2014 a page inset must be finite and not negative", slide,
                          field, plain_number(value)));
}
RenderError slide_text_size(std::uint64_t slide, double size) {
  return make(RenderKind::SlideTextSize,
              fmt::format("slide {} sets a text size of '{}' \u2014 a size must be finite and greater than zero",
                          slide, plain_number(size)));
}
// The box arrives as finished text, so the caller chooses how its numbers are shown; slide_pad and
// slide_text_size format theirs here.
RenderError slide_frame(std::uint64_t slide, std::string_view box) {
  return make(RenderKind::SlideFrame,
              fmt::format("slide {} places an item at {}, which is not a box this engine can draw", slide, box));
}
// Reached from two places: render_envelope when the IR does not parse, and render when the engine
// fails in its World stage. In the second case the reason may be empty, and the message then ends
// after the colon.
RenderError bad_ir(std::string_view reason) {
  return make(RenderKind::BadIr, fmt::format("the IR is not valid JSON for this engine: {}", reason));
}
// Also carries failures to start the node child or to read its answer, since the node engine files
// those under the Compile stage.
RenderError compile(const std::vector<std::string>& texts) {
  return make(RenderKind::Compile, "typst refused to compile the document: " + joined(texts));
}
RenderError pdf_export(const std::vector<std::string>& texts) {
  return make(RenderKind::PdfExport, "typst compiled the document but PDF export failed: " + joined(texts));
}
RenderError envelope(std::string_view detail) {
  return make(RenderKind::Envelope, fmt::format("the envelope on stdin is malformed: {}", detail));
}
// render passes kOutputCap as the cap, so the number in the message is the one the size was
// compared with.
RenderError output_too_large(std::uint64_t size, std::uint64_t cap) {
  return make(RenderKind::OutputTooLarge,
              fmt::format("the rendered PDF is {} bytes, over this build's {}-byte cap \u2014 refusing to hand back "
                          "a file nobody asked for rather than capping it silently",
                          size, cap));
}
// Raised when load_font_set keeps no font, which covers both an empty list and one whose fonts all
// fail the header check.
RenderError font_set_empty() {
  return make(RenderKind::FontSetEmpty,
              "this build embeds no usable font faces \u2014 the closed font set failed to parse");
}

}  // namespace err
}  // namespace halm::render
