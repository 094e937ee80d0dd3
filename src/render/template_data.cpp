/*
 * Writes the resolved document as one JSON object, which build_file_map mounts as "/ir.json" for
 * the templates. Page, title, authors and media come from the resolved fields, while blocks,
 * sheets and slides come from the IR behind doc.ir, which must be non-null and still alive.
 */
#include "render/template_data.h"

#include "common/wire.h"

namespace halm::render {
namespace {

void str(std::string& out, std::string_view s) { wire::append_json_string(out, s); }
// The first member of an object passes false for comma; a comma right after the brace would break
// the JSON.
void num(std::string& out, std::string_view key, double d, bool comma = true) {
  if (comma) out += ',';
  str(out, key);
  out += ':';
  out += wire::format_f64(d);
}

}  // namespace

std::string write_template_data(const ResolvedDoc& doc) {
  const auto& ir = *doc.ir;
  const auto& p = doc.page;
  std::string out;
  out.reserve(256);
  out += "{\"version\":" + std::to_string(doc.version) + ",\"profile\":";
  str(out, pdf::profile_text(doc.profile));
  out += ",\"page\":{";
  num(out, "width_pt", p.width_pt, false);
  num(out, "height_pt", p.height_pt);
  num(out, "margin_top_pt", p.margin_top_pt);
  num(out, "margin_right_pt", p.margin_right_pt);
  num(out, "margin_bottom_pt", p.margin_bottom_pt);
  num(out, "margin_left_pt", p.margin_left_pt);
  out += ",\"columns\":" + std::to_string(p.columns) + ",\"numbering\":";
  if (p.numbering) str(out, *p.numbering);
  else out += "null";
  // Absence has two forms, a null pointer and an empty optional, and both write null; a list that
  // is present but empty still goes to write_chrome_spans.
  auto chrome = [&](const char* key, const std::optional<std::vector<pdf::ChromeSpan>>* spans) {
    out += ",\"";
    out += key;
    out += "\":";
    if (spans && *spans) pdf::write_chrome_spans(**spans, out);
    else out += "null";
  };
  chrome("header", p.header);
  chrome("footer", p.footer);
  out += "},\"meta\":{\"title\":";
  str(out, doc.title);
  out += ",\"author\":[";
  for (std::size_t i = 0; i < doc.author.size(); ++i) {
    if (i) out += ',';
    str(out, doc.author[i]);
  }
  out += "]},\"blocks\":";
  pdf::write_blocks(ir.blocks, out);
  out += ",\"sheets\":";
  pdf::write_sheets(ir.sheets, out);
  out += ",\"slides\":";
  pdf::write_slides(ir.slides, out);
  out += ",\"media\":{";
  bool first = true;
  // The media id is the key, and path tells the template which mounted file holds the bytes.
  for (const auto& [id, m] : doc.media) {
    if (!first) out += ',';
    first = false;
    str(out, id);
    out += ":{\"mime\":";
    str(out, m.mime);
    out += ",\"path\":";
    str(out, m.path);
    num(out, "width_pt", m.width_pt);
    out += '}';
  }
  out += "}}";
  return out;
}

}  // namespace halm::render
