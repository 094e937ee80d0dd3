/*
 * Describes the document's JSON shape for reading and writes the same shape back as compact JSON.
 * The reading side builds specs from the inside out, spans into blocks and blocks into the IR, and
 * read_ir and parse_ir share the finished kind. The writing side is a set of hand-written
 * functions that append to one string owned by the caller. The sides have no common table of keys,
 * so a new field must be added to both. A field the writer leaves out must be one the reader can
 * fill with the same value.
 */
#include "pdf/records.h"

#include <type_traits>

#include "common/wire.h"

namespace halm::pdf {
namespace {

using wire::Kind;
using wire::RecordSpec;
using wire::TaggedSpec;

// An optional value: absent or null is none; in the positional form it may be
// left off at the end like a defaulted one.
template <class T, class M>
RecordSpec<T>& opt(RecordSpec<T>& spec, std::string_view key, std::optional<M> T::*member, Kind<M> kind) {
  // Both layers are needed: wire::optional accepts a null that is present, and the default covers
  // a key that is absent. The spec is returned so that calls can be chained.
  return spec.defaulted(key, member, wire::optional(std::move(kind)), std::optional<M>());
}

// The order counts: it is the order of the table in align_text, which is indexed by the
// enumerator's value. The same holds for kProfiles and profile_text.
const std::vector<std::string> kAligns = {"start", "center", "end"};
const std::vector<std::string> kProfiles = {"doc", "sheet", "slides"};

Kind<Align> align_kind() { return wire::unit_enum<Align>(kAligns); }

// ---- inline text

const TaggedSpec<Mark>& mark_spec() {
  // Built on first use and then shared; initialising a local static is thread-safe in C++.
  static const TaggedSpec<Mark> spec = [] {
    TaggedSpec<Mark> s("Mark", "kind");
    // These names are repeated in write_mark's table, so a rename has to be made in both places.
    // The link is the one mark that carries a value.
    s.unit("strong", Mark(MarkKind::Strong))
        .unit("code", Mark(MarkKind::Code))
        .unit("strike", Mark(MarkKind::Strike))
        .unit("underline", Mark(MarkKind::Underline))
        .unit("highlight", Mark(MarkKind::Highlight))
        .unit("superscript", Mark(MarkKind::Superscript))
        .unit("subscript", Mark(MarkKind::Subscript))
        .variant("link", RecordSpec<MarkLink>::variant_of("Mark", "Link")
                             .required("href", &MarkLink::href, wire::text())
                             .deny_unknown())
        .accept_index();
    return s;
  }();
  return spec;
}

// Headings, paragraphs, quotes, list entries and table cells all take their text through this
// kind, so a change here reaches each of them.
const Kind<Spans>& spans_kind() {
  static const Kind<Spans> k = wire::list(wire::record(RecordSpec<Span>("Span")
                                                           .required("text", &Span::text, wire::text())
                                                           .defaulted("marks", &Span::marks, wire::list(wire::tagged(mark_spec())))
                                                           .deny_unknown()));
  return k;
}

// ---- blocks

Kind<ParaMetrics> metrics_kind() {
  // With all the fields optional, an empty object is valid and differs from having no metrics at
  // all.
  RecordSpec<ParaMetrics> s("ParaMetrics");
  opt(s, "indentLeftPt", &ParaMetrics::indent_left_pt, wire::f64());
  opt(s, "indentRightPt", &ParaMetrics::indent_right_pt, wire::f64());
  opt(s, "firstLinePt", &ParaMetrics::first_line_pt, wire::f64());
  opt(s, "spaceBeforePt", &ParaMetrics::space_before_pt, wire::f64());
  opt(s, "spaceAfterPt", &ParaMetrics::space_after_pt, wire::f64());
  opt(s, "leadingScale", &ParaMetrics::leading_scale, wire::f64());
  opt(s, "leadingPt", &ParaMetrics::leading_pt, wire::f64());
  return wire::record(s.deny_unknown());
}

// A list entry holds entries of its own: the declaration refers to itself,
// so it lives at a fixed place, built once and never destroyed.
const RecordSpec<ListItem>& list_item_spec() {
  static const RecordSpec<ListItem>* spec = [] {
    // The spec is allocated before it is filled because "items" takes a reference to it. Built as
    // a local and returned by value, as mark_spec does, it could leave that reference pointing at
    // an object that is gone.
    auto* s = new RecordSpec<ListItem>("ListItem");
    s->required("spans", &ListItem::spans, spans_kind())
        .defaulted("items", &ListItem::items, wire::list(wire::record_ref(*s)))
        .defaulted("ordered", &ListItem::ordered, wire::boolean(), false)
        .deny_unknown();
    return s;
  }();
  return *spec;
}

const TaggedSpec<Block>& block_spec() {
  static const TaggedSpec<Block> spec = [] {
    // One kind serves headings and paragraphs, so the two accept the same metrics.
    auto metrics = metrics_kind();
    // The blocks with optional fields are built as named specs, since opt is a free function and
    // needs an object to work on in mid-chain.
    auto heading = RecordSpec<Heading>::variant_of("Block", "Heading");
    heading.required("level", &Heading::level, wire::u8()).required("spans", &Heading::spans, spans_kind());
    opt(heading, "metrics", &Heading::metrics, metrics).deny_unknown();
    auto paragraph = RecordSpec<Paragraph>::variant_of("Block", "Paragraph");
    paragraph.required("spans", &Paragraph::spans, spans_kind());
    opt(paragraph, "metrics", &Paragraph::metrics, metrics).deny_unknown();
    auto table = RecordSpec<Table>::variant_of("Block", "Table");
    // Three levels of lists: rows, the cells of a row, and the spans of a cell.
    table.required("header", &Table::header, wire::boolean())
        .required("rows", &Table::rows, wire::list(wire::list(spans_kind())));
    opt(table, "columns", &Table::columns, wire::list(wire::f64())).deny_unknown();

    TaggedSpec<Block> s("Block", "kind");
    // The tag names here must equal the ones write_block puts out, or a written document could not
    // be read back.
    s.variant("heading", heading)
        .variant("paragraph", paragraph)
        .variant("code", RecordSpec<Code>::variant_of("Block", "Code")
                             .required("text", &Code::text, wire::text())
                             .deny_unknown())
        .variant("quote", RecordSpec<Quote>::variant_of("Block", "Quote")
                              .required("spans", &Quote::spans, spans_kind())
                              .deny_unknown())
        .variant("label", RecordSpec<Label>::variant_of("Block", "Label")
                              .required("text", &Label::text, wire::text())
                              .deny_unknown())
        .variant("list", RecordSpec<List>::variant_of("Block", "List")
                             .required("ordered", &List::ordered, wire::boolean())
                             .required("items", &List::items, wire::list(wire::record_ref(list_item_spec())))
                             .deny_unknown())
        .variant("table", table)
        .variant("image", RecordSpec<Image>::variant_of("Block", "Image")
                              .required("id", &Image::id, wire::text())
                              .required("alt", &Image::alt, wire::text())
                              .deny_unknown())
        .unit("rule", Block(Rule{}))
        .unit("pageBreak", Block(PageBreak{}))
        .judge_tag_after_value();
    return s;
  }();
  return spec;
}

// Serves the document's own blocks and those inside a slide item. No block holds other blocks, so
// this needs no self-reference; nesting happens only inside lists.
Kind<std::vector<Block>> blocks_kind() { return wire::list(wire::tagged(block_spec())); }

// ---- sheets and slides

Kind<SheetGrid> sheet_kind() {
  // No field is required, so an empty object is a valid cell: one column by one row, aligned to
  // the start and not bold. write_cell relies on this when it leaves fields out.
  RecordSpec<SheetCell> cell("SheetCell");
  cell.defaulted("text", &SheetCell::text, wire::text())
      .defaulted("colspan", &SheetCell::colspan, wire::u32(), 1u)
      .defaulted("rowspan", &SheetCell::rowspan, wire::u32(), 1u)
      .defaulted("align", &SheetCell::align, align_kind(), Align::Start);
  opt(cell, "color", &SheetCell::color, wire::text());
  opt(cell, "fill", &SheetCell::fill, wire::text());
  cell.defaulted("bold", &SheetCell::bold, wire::boolean(), false).deny_unknown();

  RecordSpec<SheetRow> row("SheetRow");
  row.required("label", &SheetRow::label, wire::text())
      .required("cells", &SheetRow::cells, wire::list(wire::record(cell)))
      .deny_unknown();

  RecordSpec<SheetGrid> grid("SheetGrid");
  grid.required("name", &SheetGrid::name, wire::text())
      .required("columns", &SheetGrid::columns, wire::list(wire::text()));
  // The chain is broken here to keep the fields in their declared order, which the positional form
  // goes by.
  opt(grid, "widths", &SheetGrid::widths, wire::list(wire::f64()));
  grid.required("rows", &SheetGrid::rows, wire::list(wire::record(row))).deny_unknown();
  return wire::record(grid);
}

Kind<SlidePage> slide_kind() {
  RecordSpec<Frame> frame("Frame");
  // All four sides are required, so an item has a whole frame or none.
  frame.required("x", &Frame::x, wire::f64())
      .required("y", &Frame::y, wire::f64())
      .required("width", &Frame::width, wire::f64())
      .required("height", &Frame::height, wire::f64())
      .deny_unknown();

  RecordSpec<ItemStyle> style("ItemStyle");
  opt(style, "sizePt", &ItemStyle::size_pt, wire::f64());
  opt(style, "color", &ItemStyle::color, wire::text());
  // These defaults apply when a style object is present but lacks the key. A missing style takes
  // ItemStyle{} instead, so the two must agree or an absent style and an empty one would read
  // differently.
  style.defaulted("bold", &ItemStyle::bold, wire::boolean(), false)
      .defaulted("align", &ItemStyle::align, align_kind(), Align::Start)
      .deny_unknown();

  RecordSpec<SlideItem> item("SlideItem");
  opt(item, "frame", &SlideItem::frame, wire::record(frame));
  // The type is signed, so z may be below zero.
  item.defaulted("z", &SlideItem::z, wire::i32(), 0)
      .defaulted("spanAll", &SlideItem::span_all, wire::boolean(), false)
      .defaulted("style", &SlideItem::style, wire::record(style), ItemStyle{})
      .required("blocks", &SlideItem::blocks, blocks_kind())
      .deny_unknown();

  RecordSpec<SlidePage> page("SlidePage");
  // Without a fill the page has none recorded, which is not the same as an empty text.
  opt(page, "fill", &SlidePage::fill, wire::text());
  page.defaulted("flowColumns", &SlidePage::flow_columns, wire::u32(), 1u)
      .defaulted("flowAlign", &SlidePage::flow_align, align_kind(), Align::Start)
      .defaulted("padXPt", &SlidePage::pad_x_pt, wire::f64(), 0.0)
      .defaulted("padYPt", &SlidePage::pad_y_pt, wire::f64(), 0.0)
      .required("items", &SlidePage::items, wire::list(wire::record(item)))
      .deny_unknown();
  return wire::record(page);
}

// ---- document, page and media

Kind<PdfIr> make_ir_kind() {
  // Only the text variant carries a value; the other two consist of the tag alone.
  TaggedSpec<ChromeSpan> chrome("ChromeSpan", "kind");
  chrome
      .variant("text", RecordSpec<ChromeText>::variant_of("ChromeSpan", "Text")
                           .required("text", &ChromeText::text, wire::text())
                           .deny_unknown())
      .unit("page", ChromeSpan(ChromeKind::Page))
      .unit("pages", ChromeSpan(ChromeKind::Pages))
      .judge_tag_after_value();
  // Header and footer share this kind and so accept the same spans.
  auto chrome_list = wire::list(wire::tagged(chrome));

  RecordSpec<Margins> margins("Margins");
  // Margins, like the page width and height below, are text rather than numbers; they pass through
  // this code unparsed.
  margins.required("top", &Margins::top, wire::text())
      .required("right", &Margins::right, wire::text())
      .required("bottom", &Margins::bottom, wire::text())
      .required("left", &Margins::left, wire::text())
      .deny_unknown();

  RecordSpec<Page> page("Page");
  page.required("width", &Page::width, wire::text())
      .required("height", &Page::height, wire::text())
      .required("margins", &Page::margins, wire::record(margins));
  opt(page, "columns", &Page::columns, wire::u32());
  opt(page, "numbering", &Page::numbering, wire::text());
  opt(page, "header", &Page::header, chrome_list);
  opt(page, "footer", &Page::footer, chrome_list).deny_unknown();

  RecordSpec<Meta> meta("Meta");
  meta.required("title", &Meta::title, wire::text());
  opt(meta, "author", &Meta::author, wire::text()).deny_unknown();

  RecordSpec<Media> media("Media");
  // Describes a media file only. Its bytes are not part of the IR and travel beside it as a blob.
  media.required("mime", &Media::mime, wire::text());
  opt(media, "width", &Media::width, wire::u32());
  opt(media, "height", &Media::height, wire::u32()).deny_unknown();

  RecordSpec<PdfIr> ir("PdfIr");
  // Any unsigned 32-bit version is accepted here, and the profile is not compared with which of
  // blocks, sheets and slides are filled.
  ir.required("version", &PdfIr::version, wire::u32())
      .required("profile", &PdfIr::profile, wire::unit_enum<Profile>(kProfiles))
      .required("page", &PdfIr::page, wire::record(page))
      .required("meta", &PdfIr::meta, wire::record(meta))
      .defaulted("blocks", &PdfIr::blocks, blocks_kind())
      .defaulted("sheets", &PdfIr::sheets, wire::list(sheet_kind()))
      .defaulted("slides", &PdfIr::slides, wire::list(slide_kind()))
      .defaulted("media", &PdfIr::media, wire::map(wire::record(media)))
      .deny_unknown();
  return wire::record(ir);
}

// ---- writing

void str(std::string& out, std::string_view s) { wire::append_json_string(out, s); }
// For objects whose first key is not known in advance. The caller starts first at true for each
// object, and the comma then goes before every key but the first.
void key(std::string& out, bool& first, std::string_view k) {
  if (!first) out += ',';
  first = false;
  str(out, k);
  out += ':';
}
void num(std::string& out, double d) { out += wire::format_f64(d); }

// The callback must append exactly one JSON value per item, because the commas are placed around
// it blindly. An empty vector gives "[]".
template <class T, class F>
void array_of(std::string& out, const std::vector<T>& items, F&& each) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    each(items[i]);
  }
  out += ']';
}

void write_floats(const std::vector<double>& v, std::string& out) {
  array_of(out, v, [&](double d) { num(out, d); });
}

void write_mark(const Mark& m, std::string& out) {
  // Indexed by the enumerator's value, so the order must follow MarkKind, and a new kind without
  // an entry would read past the end.
  static constexpr std::string_view kTags[] = {"strong",    "code",        "strike",    "underline",
                                               "highlight", "superscript", "subscript", "link"};
  out += "{\"kind\":";
  str(out, kTags[static_cast<std::size_t>(m.kind)]);
  if (m.kind == MarkKind::Link) {
    out += ",\"href\":";
    str(out, m.href);
  }
  out += '}';
}

void write_span(const Span& s, std::string& out) {
  out += "{\"text\":";
  str(out, s.text);
  // Plain text is written without the key; the reader declares marks as defaulted.
  if (!s.marks.empty()) {
    out += ",\"marks\":";
    array_of(out, s.marks, [&](const Mark& m) { write_mark(m, out); });
  }
  out += '}';
}

void write_spans(const Spans& spans, std::string& out) {
  array_of(out, spans, [&](const Span& s) { write_span(s, out); });
}

void write_metrics(const ParaMetrics& m, std::string& out) {
  bool first = true;
  out += '{';
  // The captured flag is shared by the calls below, so commas appear only between values that are
  // set: leadingPt alone gives one key and no comma.
  auto f = [&](std::string_view k, const std::optional<double>& v) {
    if (!v) return;
    key(out, first, k);
    num(out, *v);
  };
  f("indentLeftPt", m.indent_left_pt);
  f("indentRightPt", m.indent_right_pt);
  f("firstLinePt", m.first_line_pt);
  f("spaceBeforePt", m.space_before_pt);
  f("spaceAfterPt", m.space_after_pt);
  f("leadingScale", m.leading_scale);
  f("leadingPt", m.leading_pt);
  out += '}';
}

void write_list_item(const ListItem& item, std::string& out) {
  out += "{\"spans\":";
  write_spans(item.spans, out);
  out += ",\"items\":";
  // Calls itself for nested entries, so the stack depth follows the depth of the list. An entry
  // without children ends the descent with "[]".
  array_of(out, item.items, [&](const ListItem& i) { write_list_item(i, out); });
  out += item.ordered ? ",\"ordered\":true}" : ",\"ordered\":false}";
}

void write_block(const Block& b, std::string& out) {
  // The object is left open right after the "kind" key, so each branch below must begin with its
  // quoted tag.
  out += "{\"kind\":";
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Brings its own leading comma, so it can only follow a field already written.
        auto metrics = [&](const std::optional<ParaMetrics>& m) {
          if (!m) return;
          out += ",\"metrics\":";
          write_metrics(*m, out);
        };
        if constexpr (std::is_same_v<V, Heading>) {
          // to_string turns the level into digits; appending a small integer to the string
          // directly would add a character with that code.
          out += "\"heading\",\"level\":" + std::to_string(v.level) + ",\"spans\":";
          write_spans(v.spans, out);
          metrics(v.metrics);
        } else if constexpr (std::is_same_v<V, Paragraph>) {
          out += "\"paragraph\",\"spans\":";
          write_spans(v.spans, out);
          metrics(v.metrics);
        } else if constexpr (std::is_same_v<V, Code>) {
          out += "\"code\",\"text\":";
          str(out, v.text);
        } else if constexpr (std::is_same_v<V, Quote>) {
          out += "\"quote\",\"spans\":";
          write_spans(v.spans, out);
        } else if constexpr (std::is_same_v<V, Label>) {
          out += "\"label\",\"text\":";
          str(out, v.text);
        } else if constexpr (std::is_same_v<V, List>) {
          out += v.ordered ? "\"list\",\"ordered\":true,\"items\":" : "\"list\",\"ordered\":false,\"items\":";
          array_of(out, v.items, [&](const ListItem& i) { write_list_item(i, out); });
        } else if constexpr (std::is_same_v<V, Table>) {
          out += v.header ? "\"table\",\"header\":true,\"rows\":" : "\"table\",\"header\":false,\"rows\":";
          // A table of one row with one empty cell comes out as [[[]]].
          array_of(out, v.rows, [&](const std::vector<Spans>& row) {
            array_of(out, row, [&](const Spans& cell) { write_spans(cell, out); });
          });
          // Tests presence, not size: an empty list of columns is written as "[]" and stays
          // distinct from none.
          if (v.columns) {
            out += ",\"columns\":";
            write_floats(*v.columns, out);
          }
        } else if constexpr (std::is_same_v<V, Image>) {
          out += "\"image\",\"id\":";
          str(out, v.id);
          out += ",\"alt\":";
          str(out, v.alt);
        } else if constexpr (std::is_same_v<V, Rule>) {
          out += "\"rule\"";
        } else {
          // Catches whatever type is left, so a new block type without its own branch would be
          // written as a page break.
          out += "\"pageBreak\"";
        }
      },
      b);
  out += '}';
}

void write_cell(const SheetCell& c, std::string& out) {
  // Which key comes first depends on the cell: text "Hi" with a colspan of 2 gives
  // {"text":"Hi","colspan":2}, and a cell with only defaults gives {}.
  bool first = true;
  out += '{';
  if (!c.text.empty()) {
    key(out, first, "text");
    str(out, c.text);
  }
  // Compared with the reader's default of 1, so a 0 is still written.
  if (c.colspan != 1) {
    key(out, first, "colspan");
    out += std::to_string(c.colspan);
  }
  if (c.rowspan != 1) {
    key(out, first, "rowspan");
    out += std::to_string(c.rowspan);
  }
  if (c.align != Align::Start) {
    key(out, first, "align");
    str(out, align_text(c.align));
  }
  // An empty text that is present is written too; only an absent one is skipped.
  if (c.color) {
    key(out, first, "color");
    str(out, *c.color);
  }
  if (c.fill) {
    key(out, first, "fill");
    str(out, *c.fill);
  }
  if (c.bold) {
    key(out, first, "bold");
    out += "true";
  }
  out += '}';
}

void write_style(const ItemStyle& s, std::string& out) {
  bool first = true;
  out += '{';
  if (s.size_pt) {
    key(out, first, "sizePt");
    num(out, *s.size_pt);
  }
  if (s.color) {
    key(out, first, "color");
    str(out, *s.color);
  }
  if (s.bold) {
    key(out, first, "bold");
    out += "true";
  }
  // Start is what the reader assumes when the key is missing.
  if (s.align != Align::Start) {
    key(out, first, "align");
    str(out, align_text(s.align));
  }
  out += '}';
}

void write_item(const SlideItem& item, std::string& out) {
  bool first = true;
  out += '{';
  if (item.frame) {
    key(out, first, "frame");
    // The four sides are required on reading, so they are written with literal commas and no first
    // flag.
    out += "{\"x\":";
    num(out, item.frame->x);
    out += ",\"y\":";
    num(out, item.frame->y);
    out += ",\"width\":";
    num(out, item.frame->width);
    out += ",\"height\":";
    num(out, item.frame->height);
    out += '}';
  }
  if (item.z != 0) {
    key(out, first, "z");
    out += std::to_string(item.z);
  }
  if (item.span_all) {
    key(out, first, "spanAll");
    out += "true";
  }
  // Style and blocks are written even when they hold nothing special, so a plain item still has
  // "style":{}.
  key(out, first, "style");
  write_style(item.style, out);
  key(out, first, "blocks");
  write_blocks(item.blocks, out);
  out += '}';
}

void write_slide(const SlidePage& s, std::string& out) {
  bool first = true;
  out += '{';
  if (s.fill) {
    key(out, first, "fill");
    str(out, *s.fill);
  }
  // Written even at its default of 1, unlike the alignment and padding that follow.
  key(out, first, "flowColumns");
  out += std::to_string(s.flow_columns);
  if (s.flow_align != Align::Start) {
    key(out, first, "flowAlign");
    str(out, align_text(s.flow_align));
  }
  // Equal to zero, so a negative zero is left out too.
  if (s.pad_x_pt != 0) {
    key(out, first, "padXPt");
    num(out, s.pad_x_pt);
  }
  if (s.pad_y_pt != 0) {
    key(out, first, "padYPt");
    num(out, s.pad_y_pt);
  }
  key(out, first, "items");
  array_of(out, s.items, [&](const SlideItem& i) { write_item(i, out); });
  out += '}';
}

void write_sheet(const SheetGrid& g, std::string& out) {
  out += "{\"name\":";
  str(out, g.name);
  out += ",\"columns\":";
  // Columns are texts here, whereas a table block's columns are numbers.
  array_of(out, g.columns, [&](const std::string& c) { str(out, c); });
  if (g.widths) {
    out += ",\"widths\":";
    write_floats(*g.widths, out);
  }
  out += ",\"rows\":";
  array_of(out, g.rows, [&](const SheetRow& r) {
    out += "{\"label\":";
    str(out, r.label);
    out += ",\"cells\":";
    array_of(out, r.cells, [&](const SheetCell& c) { write_cell(c, out); });
    out += '}';
  });
  out += '}';
}

void write_chrome(const ChromeSpan& c, std::string& out) {
  // A new ChromeKind needs a case of its own: without one nothing is appended, and the array
  // around it would have a gap between commas.
  switch (c.kind) {
    case ChromeKind::Text:
      out += "{\"kind\":\"text\",\"text\":";
      str(out, c.text);
      out += '}';
      return;
    case ChromeKind::Page:
      out += "{\"kind\":\"page\"}";
      return;
    case ChromeKind::Pages:
      out += "{\"kind\":\"pages\"}";
      return;
  }
}

void write_page(const Page& p, std::string& out) {
  out += "{\"width\":";
  str(out, p.width);
  out += ",\"height\":";
  str(out, p.height);
  out += ",\"margins\":{\"top\":";
  str(out, p.margins.top);
  out += ",\"right\":";
  str(out, p.margins.right);
  out += ",\"bottom\":";
  str(out, p.margins.bottom);
  out += ",\"left\":";
  str(out, p.margins.left);
  out += '}';
  // The fields before this point are always there, so each optional one can start with a comma.
  if (p.columns) out += ",\"columns\":" + std::to_string(*p.columns);
  if (p.numbering) {
    out += ",\"numbering\":";
    str(out, *p.numbering);
  }
  // An empty header list is kept as "[]", apart from having no header.
  if (p.header) {
    out += ",\"header\":";
    write_chrome_spans(*p.header, out);
  }
  if (p.footer) {
    out += ",\"footer\":";
    write_chrome_spans(*p.footer, out);
  }
  out += '}';
}

}  // namespace

std::string_view profile_text(Profile p) {
  // The order must follow the Profile enumerators, as the value is used as the index without a
  // range check.
  static constexpr std::string_view kTexts[] = {"doc", "sheet", "slides"};
  return kTexts[static_cast<std::size_t>(p)];
}

std::string_view align_text(Align a) {
  static constexpr std::string_view kTexts[] = {"start", "center", "end"};
  return kTexts[static_cast<std::size_t>(a)];
}

const wire::Kind<PdfIr>& ir_kind() {
  // The whole tree of kinds is built on first use and kept, so later reads pay nothing for it.
  static const Kind<PdfIr> k = make_ir_kind();
  return k;
}

std::expected<PdfIr, std::string> read_ir(const wire::Value& v) {
  // For a value that is already parsed, as the export command has it; parse_ir starts from JSON
  // text with the same kind.
  return wire::read_value(ir_kind(), v, wire::Members::ByKey);
}

std::expected<PdfIr, std::string> parse_ir(std::string_view text) { return wire::read_text(ir_kind(), text); }

// Used by write_ir for the document and by write_item for the blocks of a slide item.
void write_blocks(const std::vector<Block>& blocks, std::string& out) {
  array_of(out, blocks, [&](const Block& b) { write_block(b, out); });
}

void write_sheets(const std::vector<SheetGrid>& sheets, std::string& out) {
  array_of(out, sheets, [&](const SheetGrid& g) { write_sheet(g, out); });
}

void write_slides(const std::vector<SlidePage>& slides, std::string& out) {
  array_of(out, slides, [&](const SlidePage& s) { write_slide(s, out); });
}

void write_chrome_spans(const std::vector<ChromeSpan>& spans, std::string& out) {
  array_of(out, spans, [&](const ChromeSpan& c) { write_chrome(c, out); });
}

// Appends without clearing out, so the caller decides what stands before it.
void write_ir(const PdfIr& ir, std::string& out) {
  out += "{\"version\":" + std::to_string(ir.version) + ",\"profile\":";
  str(out, profile_text(ir.profile));
  out += ",\"page\":";
  write_page(ir.page, out);
  out += ",\"meta\":{\"title\":";
  str(out, ir.meta.title);
  if (ir.meta.author) {
    out += ",\"author\":";
    str(out, *ir.meta.author);
  }
  // The first brace closes meta, whether or not an author was written. Blocks follow even when
  // empty, as "[]".
  out += "},\"blocks\":";
  write_blocks(ir.blocks, out);
  // Sheets and slides are left out when empty, which the reader takes as the default.
  if (!ir.sheets.empty()) {
    out += ",\"sheets\":";
    write_sheets(ir.sheets, out);
  }
  if (!ir.slides.empty()) {
    out += ",\"slides\":";
    write_slides(ir.slides, out);
  }
  out += ",\"media\":{";
  bool first = true;
  for (const auto& [id, m] : ir.media) {
    // The id is data used as a key, so it goes through key to be escaped.
    key(out, first, id);
    out += "{\"mime\":";
    str(out, m.mime);
    if (m.width) out += ",\"width\":" + std::to_string(*m.width);
    if (m.height) out += ",\"height\":" + std::to_string(*m.height);
    out += '}';
  }
  // Closes media, which is "{}" when there are no entries, and then the document.
  out += "}}";
}

}  // namespace halm::pdf
