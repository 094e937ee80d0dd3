/*
 * Validates a decoded document and turns its textual measurements into points before anything is
 * typeset. check_and_resolve drives the whole pass: version and payload kind, page lengths, media
 * against blobs, then blocks, sheets and slides. The check functions return an empty optional for
 * success or the first error found, and callers hand that error straight up, so the order of the
 * checks decides which fault is reported. Slides reuse the block checks, and these descend into
 * spans, lists and tables. Nothing in the input is changed; the result keeps pointers into it.
 */
#include "render/checks.h"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "common/text.h"
#include "common/try.h"

namespace halm::render {
namespace {

using pdf::Block;

// Compared byte for byte, so an upper-case spelling or a parameter after the type is refused.
constexpr std::string_view kMimes[] = {"image/png", "image/jpeg", "image/gif", "image/webp", "image/svg+xml"};
// Must stay lower case: check_spans lowers the scheme before comparing it with these.
constexpr std::string_view kSchemes[] = {"http", "https", "mailto", "tel"};
constexpr std::uint32_t kMostFlowColumns = 2;

// Plain ASCII ranges, independent of the locale and well defined for negative char values, unlike
// the <cctype> functions.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A decimal number in the standard grammar (sign, digits with an optional
// point, an optional exponent), or the words for infinity and not-a-number.
std::optional<double> read_decimal(std::string_view s) {
  // The sign is taken off here because from_chars does not accept a leading '+'. A second sign, as
  // in "+-5", stays in the body and fails for lack of digits.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower = text::ascii_lower(body);
  if (lower == "inf" || lower == "infinity") return neg ? -INFINITY : INFINITY;
  if (lower == "nan") return NAN;
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    // An exponent mark needs digits. from_chars alone would read "1e" as 1 and stop before the
    // 'e'.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // The grammar has already matched, so this is a real number that a double cannot hold: "1e400"
  // becomes an infinity and "1e-400" a zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Past the double range: an infinity (refused below), or a zero.
    bool tiny = body.find_first_of("123456789") == std::string_view::npos ||
                (body.find_first_of("eE") != std::string_view::npos &&
                 body[body.find_first_of("eE") + 1] == '-');
    v = tiny ? 0.0 : INFINITY;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// The first row sets the cell count that the other rows and the column weights must match; without
// rows that count is 0. Shape faults are reported before faults in the cells' spans.
std::optional<RenderError> check_table(const pdf::Table& t) {
  std::size_t n = t.rows.empty() ? 0 : t.rows[0].size();
  for (std::size_t r = 0; r < t.rows.size(); ++r)
    if (t.rows[r].size() != n) return err::table_ragged(r, t.rows[r].size(), n);
  if (t.columns) {
    if (t.columns->size() != n) return err::table_columns_mismatch(t.columns->size(), n);
    for (std::size_t i = 0; i < t.columns->size(); ++i) {
      double w = (*t.columns)[i];
      // Written as !(w > 0) so that NaN is refused along with zero and negative weights.
      if (!std::isfinite(w) || !(w > 0)) return err::table_column_weight(i, w);
    }
  }
  for (const auto& row : t.rows)
    for (const auto& cell : row)
      if (auto e = check_spans(cell)) return e;
  return std::nullopt;
}

// Recurses into nested items, an item's own spans first, so the fault reported is the first in
// reading order. The recursion goes as deep as the list is nested.
std::optional<RenderError> check_items(const std::vector<pdf::ListItem>& items) {
  for (const auto& item : items) {
    if (auto e = check_spans(item.spans)) return e;
    if (auto e = check_items(item.items)) return e;
  }
  return std::nullopt;
}

// Leading may be given as a scale or in points, but not both, since neither has precedence;
// leaving both out is fine.
std::optional<RenderError> check_metrics(const std::optional<pdf::ParaMetrics>& m) {
  if (m && m->leading_scale && m->leading_pt) return err::para_leading_ambiguous();
  return std::nullopt;
}

}  // namespace

// Converts to points: "25.4mm" gives 25.4 * 72 / 25.4 = 72, and "1in" gives 72 as well. Space
// around the text and before the unit is allowed, but a bare number is refused because no unit is
// assumed. The path serves only to name the field in the error.
std::expected<double, RenderError> parse_length(std::string_view path, std::string_view raw) {
  auto refuse = [&] { return std::unexpected(err::bad_length(path, raw)); };
  std::string_view t = text::trim(raw);
  if (t.size() < 2) return refuse();
  std::string_view unit = t.substr(t.size() - 2);
  double factor = 0;
  if (unit == "mm") factor = 72.0 / 25.4;
  else if (unit == "cm") factor = 72.0 / 2.54;
  else if (unit == "in") factor = 72.0;
  else if (unit == "pt") factor = 1.0;
  else return refuse();
  auto n = read_decimal(text::trim(t.substr(0, t.size() - 2)));
  // The words for infinity and not-a-number parse as numbers, so they are turned away here. Zero
  // is allowed, which margins need.
  if (!n || !std::isfinite(*n) || *n < 0) return refuse();
  return *n * factor;
}

// An absent colour passes. A present one must be '#' and six hex digits, so the short form "#fff"
// fails on its length of 4.
std::optional<RenderError> check_color(std::string_view path, const std::optional<std::string>& color) {
  if (!color) return std::nullopt;
  const std::string& c = *color;
  bool ok = c.size() == 7 && c[0] == '#';
  for (std::size_t i = 1; ok && i < c.size(); ++i) ok = text::hex_digit_value(c[i]) >= 0;
  if (!ok) return err::bad_color(path, c);
  return std::nullopt;
}

std::optional<RenderError> check_spans(const pdf::Spans& spans) {
  // Only link marks are examined. The text before the first colon must be a well-formed scheme
  // from kSchemes, in either case: "MAILTO:x" passes, while "page.html" has no colon and is
  // refused, as are relative links in general.
  for (const auto& span : spans) {
    for (const auto& mark : span.marks) {
      if (mark.kind != pdf::MarkKind::Link) continue;
      const std::string& href = mark.href;
      auto colon = href.find(':');
      bool ok = colon != std::string::npos;
      std::string_view scheme = ok ? text::trim(std::string_view(href).substr(0, colon)) : std::string_view();
      // The emptiness test must come first, because scheme[0] is read right after it.
      ok = ok && !scheme.empty() && is_alpha(scheme[0]);
      for (char c : scheme) ok = ok && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.');
      if (ok) {
        std::string lower = text::ascii_lower(scheme);
        ok = false;
        for (auto s : kSchemes) ok = ok || lower == s;
      }
      if (!ok) return err::link_scheme_refused(href);
    }
  }
  return std::nullopt;
}

// Each block kind is sent to its own check at compile time; kinds not named in the chain have
// nothing to check here.
std::optional<RenderError> check_blocks(const std::vector<Block>& blocks, const pdf::MediaMap& media) {
  for (const auto& b : blocks) {
    auto e = std::visit(
        [&](const auto& v) -> std::optional<RenderError> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, pdf::Heading> || std::is_same_v<V, pdf::Paragraph>) {
            if (auto s = check_spans(v.spans)) return s;
            return check_metrics(v.metrics);
          } else if constexpr (std::is_same_v<V, pdf::Quote>) {
            return check_spans(v.spans);
          } else if constexpr (std::is_same_v<V, pdf::List>) {
            return check_items(v.items);
          } else if constexpr (std::is_same_v<V, pdf::Table>) {
            return check_table(v);
          } else if constexpr (std::is_same_v<V, pdf::Image>) {
            // Looking among the declarations is enough when called from check_and_resolve, which
            // has by then matched each declared id with a blob.
            if (!media.contains(v.id)) return err::image_media_unknown(v.id);
            return std::nullopt;
          } else {
            return std::nullopt;
          }
        },
        b);
    if (e) return e;
  }
  return std::nullopt;
}

// Places the cells on a rows by columns grid and requires each position to be covered exactly
// once. Cells carry no column of their own; it follows from their order and from spans reaching
// down from earlier rows.
std::optional<RenderError> check_sheet(const pdf::SheetGrid& sheet) {
  const std::size_t cols = sheet.columns.size();
  const std::size_t rows = sheet.rows.size();
  if (sheet.widths) {
    if (sheet.widths->size() != cols) return err::table_columns_mismatch(sheet.widths->size(), cols);
    for (std::size_t i = 0; i < sheet.widths->size(); ++i) {
      double w = (*sheet.widths)[i];
      if (!std::isfinite(w) || !(w > 0)) return err::table_column_weight(i, w);
    }
  }
  std::vector<bool> taken(rows * cols, false);
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint64_t cursor = 0;
    for (const auto& cell : sheet.rows[r].cells) {
      if (auto e = check_color("sheet.cell.color", cell.color)) return e;
      if (auto e = check_color("sheet.cell.fill", cell.fill)) return e;
      std::uint64_t s = cursor;
      if (cursor < cols) {
        // Skips positions already covered from above. With three columns and a first cell of
        // rowspan 2 in row 0, the first cell of row 1 moves from column 0 to column 1.
        s = cursor;
        while (s < cols && taken[r * cols + s]) ++s;
      }
      // Runs before the marking loop and keeps its indexes inside the grid. A cell in a row that
      // is already full has s at or past cols, so it fails here too.
      if (cell.colspan == 0 || cell.rowspan == 0 || s + cell.colspan > cols || r + cell.rowspan > rows)
        return err::sheet_cell_span(sheet.name, r, s, cell.colspan, cell.rowspan);
      cursor = s + cell.colspan;
      for (std::size_t i = r; i < r + cell.rowspan; ++i)
        for (std::uint64_t j = s; j < s + cell.colspan; ++j) {
          // Only the start column was known to be free. In two columns, if row 0 ends with a cell
          // of rowspan 2, a cell of colspan 2 in row 1 starts at free column 0 and collides at
          // column 1.
          if (taken[i * cols + j]) return err::sheet_cell_overlap(sheet.name, i, j);
          taken[i * cols + j] = true;
        }
    }
  }
  // Whatever is still unmarked is a hole; short rows are not padded with empty cells.
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j)
      if (!taken[i * cols + j]) return err::sheet_hole(sheet.name, i, j);
  return std::nullopt;
}

// The index serves only to tell the errors which slide is at fault. Padding may be zero, while
// text sizes and frame dimensions must be above zero.
std::optional<RenderError> check_slide(std::size_t index, const pdf::SlidePage& slide, const pdf::MediaMap& media) {
  if (auto e = check_color("slide.fill", slide.fill)) return e;
  if (!std::isfinite(slide.pad_x_pt) || slide.pad_x_pt < 0) return err::slide_pad(index, "padXPt", slide.pad_x_pt);
  if (!std::isfinite(slide.pad_y_pt) || slide.pad_y_pt < 0) return err::slide_pad(index, "padYPt", slide.pad_y_pt);
  if (slide.flow_columns < 1 || slide.flow_columns > kMostFlowColumns)
    return err::slide_flow_columns(index, slide.flow_columns, kMostFlowColumns);
  for (const auto& item : slide.items) {
    if (auto e = check_color("slide.item.color", item.style.color)) return e;
    if (item.style.size_pt && (!std::isfinite(*item.style.size_pt) || !(*item.style.size_pt > 0)))
      return err::slide_text_size(index, *item.style.size_pt);
    // The frame is optional. Its x and y need only be finite, so a negative position is accepted.
    if (item.frame) {
      const auto& f = *item.frame;
      bool finite = std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.width) && std::isfinite(f.height);
      if (!finite || !(f.width > 0) || !(f.height > 0))
        return err::slide_frame(index, "x=" + plain_number(f.x) + " y=" + plain_number(f.y) + " width=" +
                                           plain_number(f.width) + " height=" + plain_number(f.height));
    }
    if (auto e = check_blocks(item.blocks, media)) return e;
  }
  return std::nullopt;
}

std::expected<ResolvedDoc, RenderError> check_and_resolve(const pdf::PdfIr& ir, const pdf::BlobMap& blobs) {
  if (ir.version != 1) return std::unexpected(err::ir_version(ir.version));
  // The one list this profile may fill. Another list with content is an error, while the profile's
  // own list may be empty.
  const std::string_view own = ir.profile == pdf::Profile::Doc     ? "blocks"
                               : ir.profile == pdf::Profile::Sheet ? "sheets"
                                                                   : "slides";
  const std::string_view profile = pdf::profile_text(ir.profile);
  if (!ir.blocks.empty() && own != "blocks") return std::unexpected(err::profile_payload_mismatch(profile, "blocks"));
  if (!ir.sheets.empty() && own != "sheets") return std::unexpected(err::profile_payload_mismatch(profile, "sheets"));
  if (!ir.slides.empty() && own != "slides") return std::unexpected(err::profile_payload_mismatch(profile, "slides"));

  ResolvedDoc doc;
  doc.profile = ir.profile;
  doc.ir = &ir;
  auto& p = doc.page;
  const auto& m = ir.page.margins;
  struct Length {
    const char* path;
    const std::string* text;
    double* out;
  };
  // The order of this table decides which bad length is reported first.
  const Length lengths[] = {{"page.width", &ir.page.width, &p.width_pt},
                            {"page.height", &ir.page.height, &p.height_pt},
                            {"page.margins.top", &m.top, &p.margin_top_pt},
                            {"page.margins.right", &m.right, &p.margin_right_pt},
                            {"page.margins.bottom", &m.bottom, &p.margin_bottom_pt},
                            {"page.margins.left", &m.left, &p.margin_left_pt}};
  for (const auto& l : lengths) {
    *l.out = HALM_TRY(parse_length(l.path, *l.text));
  }
  // An absent or zero column count means one column, which also keeps the division below from
  // dividing by zero.
  p.columns = ir.page.columns && *ir.page.columns != 0 ? *ir.page.columns : 1;
  double column = (p.width_pt - p.margin_left_pt - p.margin_right_pt) / p.columns;
  // Margins wider than the page give a negative width, which is raised to the minimum. The negated
  // comparison sends NaN the same way.
  if (!(column >= kMinColumnPt)) column = kMinColumnPt;

  std::size_t rank = 0;
  for (const auto& [id, media] : ir.media) {
    bool accepted = false;
    for (auto t : kMimes) accepted = accepted || media.mime == t;
    if (!accepted) return std::unexpected(err::media_mime_refused(id, media.mime));
    auto blob = blobs.find(id);
    if (blob == blobs.end()) return std::unexpected(err::media_blob_missing(id));
    ResolvedMedia r;
    r.mime = media.mime;
    // Every declared id has a blob here and (below) every blob a declaration,
    // so the rank among the declarations is the blob's rank too.
    r.path = "/media/" + std::to_string(rank++);
    // An absent or zero width fills the column. Otherwise a width of 400 gives 300, cut down to
    // the column if that is narrower.
    r.width_pt = media.width && *media.width != 0 ? std::min(*media.width * 0.75, column) : column;
    doc.media.emplace(id, std::move(r));
  }
  // The reverse of the lookup above: with both directions checked, declarations and blobs have the
  // same ids.
  for (const auto& [id, bytes] : blobs)
    if (!ir.media.contains(id)) return std::unexpected(err::media_blob_undeclared(id));
  if (auto e = check_blocks(ir.blocks, ir.media)) return std::unexpected(*e);
  for (const auto& s : ir.sheets)
    if (auto e = check_sheet(s)) return std::unexpected(*e);
  for (std::size_t i = 0; i < ir.slides.size(); ++i)
    if (auto e = check_slide(i, ir.slides[i], ir.media)) return std::unexpected(*e);

  p.numbering = ir.page.numbering;
  p.header = &ir.page.header;
  p.footer = &ir.page.footer;
  doc.title = ir.meta.title;
  if (ir.meta.author) doc.author.push_back(*ir.meta.author);
  return doc;
}

}  // namespace halm::render
