// The document IR: the page's description of one document to print, shared by
// the export side (read from the command argument, written into the render
// envelope) and the renderer child (read back from that text).
//
// Each record is declared once (records.cpp). The two sides read the same
// declarations and differ only in how the input reaches them: the export side
// gets a value the command layer already parsed (a repeated key holds its last
// value), the renderer reads the text itself (a repeated key is refused, faults
// end with the line and column).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/record.h"
#include "common/value.h"

namespace halm::pdf {

// ---- inline text

enum class MarkKind : std::uint8_t { Strong, Code, Strike, Underline, Highlight, Superscript, Subscript, Link };

struct MarkLink {
  std::string href;
};

struct Mark {
  MarkKind kind = MarkKind::Strong;
  std::string href;  // Link only
  Mark() = default;
  Mark(MarkKind k) : kind(k) {}
  Mark(MarkLink l) : kind(MarkKind::Link), href(std::move(l.href)) {}
  bool operator==(const Mark&) const = default;
};

struct Span {
  std::string text;
  std::vector<Mark> marks;
  bool operator==(const Span&) const = default;
};

using Spans = std::vector<Span>;
using TableRows = std::vector<std::vector<Spans>>;  // rows, cells, spans

// ---- blocks

struct ParaMetrics {
  std::optional<double> indent_left_pt, indent_right_pt, first_line_pt, space_before_pt, space_after_pt,
      leading_scale, leading_pt;
  bool operator==(const ParaMetrics&) const = default;
};

struct ListItem {
  Spans spans;
  std::vector<ListItem> items;
  bool ordered = false;
  bool operator==(const ListItem&) const = default;
};

struct Heading {
  std::uint8_t level = 0;
  Spans spans;
  std::optional<ParaMetrics> metrics;
  bool operator==(const Heading&) const = default;
};
struct Paragraph {
  Spans spans;
  std::optional<ParaMetrics> metrics;
  bool operator==(const Paragraph&) const = default;
};
struct Code {
  std::string text;
  bool operator==(const Code&) const = default;
};
struct Quote {
  Spans spans;
  bool operator==(const Quote&) const = default;
};
struct Label {
  std::string text;
  bool operator==(const Label&) const = default;
};
struct List {
  bool ordered = false;
  std::vector<ListItem> items;
  bool operator==(const List&) const = default;
};
struct Table {
  bool header = false;
  TableRows rows;
  std::optional<std::vector<double>> columns;
  bool operator==(const Table&) const = default;
};
struct Image {
  std::string id;
  std::string alt;
  bool operator==(const Image&) const = default;
};
struct Rule {
  bool operator==(const Rule&) const = default;
};
struct PageBreak {
  bool operator==(const PageBreak&) const = default;
};

using Block = std::variant<Heading, Paragraph, Code, Quote, Label, List, Table, Image, Rule, PageBreak>;

// ---- sheets and slides

enum class Align : std::uint8_t { Start, Center, End };

struct SheetCell {
  std::string text;
  std::uint32_t colspan = 1;
  std::uint32_t rowspan = 1;
  Align align = Align::Start;
  std::optional<std::string> color;
  std::optional<std::string> fill;
  bool bold = false;
  bool operator==(const SheetCell&) const = default;
};

struct SheetRow {
  std::string label;
  std::vector<SheetCell> cells;
  bool operator==(const SheetRow&) const = default;
};

struct SheetGrid {
  std::string name;
  std::vector<std::string> columns;
  std::optional<std::vector<double>> widths;
  std::vector<SheetRow> rows;
  bool operator==(const SheetGrid&) const = default;
};

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

struct ItemStyle {
  std::optional<double> size_pt;
  std::optional<std::string> color;
  bool bold = false;
  Align align = Align::Start;
  bool operator==(const ItemStyle&) const = default;
};

struct SlideItem {
  std::optional<Frame> frame;
  std::int32_t z = 0;
  bool span_all = false;
  ItemStyle style;
  std::vector<Block> blocks;
  bool operator==(const SlideItem&) const = default;
};

struct SlidePage {
  std::optional<std::string> fill;
  std::uint32_t flow_columns = 1;
  Align flow_align = Align::Start;
  double pad_x_pt = 0;
  double pad_y_pt = 0;
  std::vector<SlideItem> items;
  bool operator==(const SlidePage&) const = default;
};

// ---- document, page and media

enum class Profile : std::uint8_t { Doc, Sheet, Slides };

enum class ChromeKind : std::uint8_t { Text, Page, Pages };
struct ChromeText {
  std::string text;
};
struct ChromeSpan {
  ChromeKind kind = ChromeKind::Page;
  std::string text;  // Text only
  ChromeSpan() = default;
  ChromeSpan(ChromeKind k) : kind(k) {}
  ChromeSpan(ChromeText t) : kind(ChromeKind::Text), text(std::move(t.text)) {}
  bool operator==(const ChromeSpan&) const = default;
};

struct Margins {
  std::string top, right, bottom, left;
  bool operator==(const Margins&) const = default;
};

struct Page {
  std::string width;
  std::string height;
  Margins margins;
  std::optional<std::uint32_t> columns;
  std::optional<std::string> numbering;
  std::optional<std::vector<ChromeSpan>> header;
  std::optional<std::vector<ChromeSpan>> footer;
  bool operator==(const Page&) const = default;
};

struct Meta {
  std::string title;
  std::optional<std::string> author;
  bool operator==(const Meta&) const = default;
};

struct Media {
  std::string mime;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool operator==(const Media&) const = default;
};

// Media ids in ascending byte order (std::string compares bytes as unsigned).
using MediaMap = std::map<std::string, Media>;

struct PdfIr {
  std::uint32_t version = 0;
  Profile profile = Profile::Doc;
  Page page;
  Meta meta;
  std::vector<Block> blocks;
  std::vector<SheetGrid> sheets;
  std::vector<SlidePage> slides;
  MediaMap media;
  bool operator==(const PdfIr&) const = default;
};

std::string_view profile_text(Profile p);
std::string_view align_text(Align a);

// ---- reading

// The one declaration of the whole IR, as a field kind of the record toolkit.
const wire::Kind<PdfIr>& ir_kind();

// Export side: the parsed "ir" argument. The refusal is the bare description.
std::expected<PdfIr, std::string> read_ir(const wire::Value& v);
// Renderer side: the IR text. The refusal ends with " at line L column C".
std::expected<PdfIr, std::string> parse_ir(std::string_view text);

// ---- writing: compact JSON, keys in declared order, defaults left out as
// each record states; floats in the shortest form that reads back.

void write_ir(const PdfIr& ir, std::string& out);
void write_blocks(const std::vector<Block>& blocks, std::string& out);
void write_sheets(const std::vector<SheetGrid>& sheets, std::string& out);
void write_slides(const std::vector<SlidePage>& slides, std::string& out);
void write_chrome_spans(const std::vector<ChromeSpan>& spans, std::string& out);

}  // namespace halm::pdf
