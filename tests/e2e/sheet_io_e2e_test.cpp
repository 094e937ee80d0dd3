// Workbook import and export in the real program: an .xlsx written by openpyxl
// is imported with the editor's import into the sheet on screen (formats,
// merges, colours and the loss notice), and the page exports as an .xlsx that
// openpyxl and LibreOffice read, a CSV, and a PDF whose text poppler finds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

std::string b64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

std::string unb64(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : s) {
    const char* p = c ? std::strchr(k, c) : nullptr;
    if (!p) continue;
    val = (val << 6) + int(p - k);
    bits += 6;
    if (bits >= 0) {
      out.push_back(char((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

std::string cell_text(Session& s, const std::string& ref) {
  return s.text("const c = document.querySelector('.sheet-grid .cell[data-ref=\"" + ref + "\"]'); return c ? c.textContent : '';");
}

// Debian's interpreter carries python3-openpyxl; a python3 earlier on PATH may not.
const char* python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

const char* kWriter = R"PY(
import sys, openpyxl
from openpyxl.styles import Font, PatternFill, Alignment
from openpyxl.worksheet.datavalidation import DataValidation
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Quarter"
ws["A1"] = "Region"; ws["B1"] = "Share"; ws["C1"] = "Revenue"
for c in ("A1", "B1", "C1"):
    ws[c].font = Font(bold=True, color="FFFFFF")
    ws[c].fill = PatternFill("solid", fgColor="1F4E79")
ws["A2"] = "North"; ws["B2"] = 0.256; ws["B2"].number_format = "0.00%"; ws["C2"] = 1234.5; ws["C2"].number_format = "#,##0.00"
ws["A3"] = "South"; ws["B3"] = 0.5; ws["B3"].number_format = "0.00%"; ws["C3"] = 99; ws["C3"].number_format = "#,##0.00"
ws["A4"] = "Total"; ws["C4"] = "=SUM(C2:C3)"
ws["A6"] = "Merged note across three columns"; ws.merge_cells("A6:C6")
ws["A6"].alignment = Alignment(horizontal="center")
ws.column_dimensions["A"].width = 18
dv = DataValidation(type="list", formula1='"a,b"'); ws.add_data_validation(dv); dv.add("D2")
other = wb.create_sheet("Notes"); other["A1"] = "not imported"
wb.save(sys.argv[1])
)PY";

const char* kReader = R"PY(
import sys, json, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
print(json.dumps({"names": wb.sheetnames, "A1": ws["A1"].value, "B2": ws["B2"].value, "fmt": ws["B2"].number_format, "C4": ws["C4"].value, "bold": bool(ws["A1"].font.b), "merges": [str(m) for m in ws.merged_cells.ranges]}))
)PY";

// Four hostile packages: a worksheet part that declares 1 KB and inflates past 100 MB, a DOCTYPE with
// entities, 100,000 nested elements and 200,000 entries.
const char* kHostile = R"PY(
import os, struct, sys, zipfile
out = sys.argv[1]
M = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
WB = f'<workbook {M}><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'
RELS = '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>'
def book(name, sheet, extra=0):
    with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/workbook.xml", WB)
        z.writestr("xl/_rels/workbook.xml.rels", RELS)
        z.writestr("xl/worksheets/sheet1.xml", sheet)
        for i in range(extra):
            z.writestr(f"xl/x/{i}", b"", compress_type=zipfile.ZIP_STORED)
book("inflating.xlsx", f'<worksheet {M}><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>' + " " * (120 * 1048576) + "</worksheet>")
# The sheet part's declared size (local header and central directory) says 1 KB.
path = os.path.join(out, "inflating.xlsx")
data = bytearray(open(path, "rb").read())
name = b"xl/worksheets/sheet1.xml"
at = 0
while (at := data.find(b"PK\x03\x04", at)) >= 0:
    n = struct.unpack_from("<H", data, at + 26)[0]
    if data[at + 30 : at + 30 + n] == name: struct.pack_into("<I", data, at + 22, 1024)
    at += 4
at = 0
while (at := data.find(b"PK\x01\x02", at)) >= 0:
    n = struct.unpack_from("<H", data, at + 28)[0]
    if data[at + 46 : at + 46 + n] == name: struct.pack_into("<I", data, at + 24, 1024)
    at += 4
open(path, "wb").write(data)
book("doctype.xlsx", '<!DOCTYPE worksheet [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>' + f'<worksheet {M}><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&b;</t></is></c></row></sheetData></worksheet>')
book("nested.xlsx", f'<worksheet {M}><sheetData>' + "<row>" * 100000 + "</row>" * 100000 + "</sheetData></worksheet>")
book("entries.xlsx", f'<worksheet {M}><sheetData/></worksheet>', extra=199999)
)PY";

}  // namespace

TEST(SheetImportExportEndToEnd, ImportWithTheEditorAndExportThreeWays) {
  TempDir tmp;
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_test_bridge());
  s.open_first_doc();

  // A Sheet from the new-page menu; its toolbar offers the import.
  s.script("document.querySelector('.page-rail .new-page').click()");
  s.script("document.querySelector('.new-page-menu [data-kind=sheet]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.sheet-grid')", true));
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.sheet-toolbar button[aria-label=Import]')", true));

  // An .xlsx from openpyxl comes in with its formats, merge, colours and what it could not carry.
  const fs::path in = tmp.path() / "quarter.xlsx";
  auto w = run_tool({python(), "-c", kWriter, in.string()});
  ASSERT_EQ(w.status, 0) << "openpyxl could not write the fixture";
  json imported = hook(s, "sheetioImport", {"quarter.xlsx", b64(read_file(in))});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const std::string notice = imported["ok"].value("notice", "");
  EXPECT_EQ(notice.rfind("Imported \"quarter.xlsx\" — 1 other sheet(s) not imported; ", 0), 0u) << notice;
  EXPECT_TRUE(s.wait_for("const c = document.querySelector('.sheet-grid .cell[data-ref=\"B2\"]'); return !!c && c.textContent === '25.60%'", true))
      << cell_text(s, "B2");
  EXPECT_EQ(cell_text(s, "C2"), "1,234.50");
  // The total's cell carries no format in the file, so it shows General.
  EXPECT_EQ(cell_text(s, "C4"), "1333.5");
  EXPECT_EQ(cell_text(s, "A6"), "Merged note across three columns");
  EXPECT_EQ(s.text("const c = document.querySelector('.sheet-grid .cell[data-ref=\"A1\"]'); return c ? getComputedStyle(c).fontWeight : ''"), "700");
  EXPECT_TRUE(s.wait_for("return document.body.textContent.includes('Imported \"quarter.xlsx\"')", true));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  app.keep_screenshot("sheet-imported-xlsx");

  // Excel: openpyxl reads the values, the format, the formula and the merge; LibreOffice shows the same values.
  json x = hook(s, "sheetioExport", {"xlsx", "Quarter report"});
  ASSERT_TRUE(x.contains("ok") && x["ok"].contains("base64")) << x.dump();
  EXPECT_EQ(x["ok"]["filename"], "Quarter report.xlsx");
  const fs::path out = tmp.path() / "out.xlsx";
  write_file(out, unb64(x["ok"]["base64"].get<std::string>()));
  auto r = run_tool({python(), "-c", kReader, out.string()});
  ASSERT_EQ(r.status, 0);
  json got = json::parse(r.out);
  EXPECT_EQ(got["A1"], "Region");
  EXPECT_DOUBLE_EQ(got["B2"].get<double>(), 0.256);
  EXPECT_EQ(got["fmt"], "0.00%");
  EXPECT_EQ(got["C4"], "=SUM(C2:C3)");
  EXPECT_EQ(got["bold"], true);
  EXPECT_EQ(got["merges"], json::array({"A6:C6"}));
  for (const char* soffice : {"/usr/bin/soffice", "/usr/bin/libreoffice"}) {
    if (!fs::exists(soffice)) continue;
    auto lo = run_tool({soffice, "-env:UserInstallation=file://" + (tmp.path() / "lo").string(), "--headless", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true", "--outdir", tmp.path().string(), out.string()});
    ASSERT_EQ(lo.status, 0);
    const std::string csv = read_file(tmp.path() / "out.csv");
    EXPECT_NE(csv.find("North,25.60%,\"1,234.50\""), std::string::npos) << csv;
    EXPECT_NE(csv.find("Total,,1333.5"), std::string::npos) << csv;
    break;
  }

  // CSV: the active tab's shown values.
  json c = hook(s, "sheetioExport", {"csv", "Quarter report"});
  ASSERT_TRUE(c.contains("ok") && c["ok"].contains("base64")) << c.dump();
  const std::string csv = unb64(c["ok"]["base64"].get<std::string>());
  EXPECT_EQ(csv.rfind("Region,Share,Revenue", 0), 0u) << csv;
  EXPECT_NE(csv.find("\nTotal,,1333.5"), std::string::npos) << csv;

  // PDF through the core's engine: poppler finds the cells.
  json p = hook(s, "sheetioExport", {"pdf", "Quarter report"});
  ASSERT_TRUE(p.contains("ok") && p["ok"].contains("base64")) << p.dump() << "\n" << read_file(app.host_log());
  const fs::path pdf = tmp.path() / "out.pdf";
  write_file(pdf, unb64(p["ok"]["base64"].get<std::string>()));
  auto text = run_tool({"pdftotext", pdf.string(), "-"});
  ASSERT_EQ(text.status, 0);
  for (const char* want : {"Region", "North", "25.60%", "1,234.50", "Merged note across three columns"}) EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;

  // A legacy .xls that LibreOffice saved comes in through the same import, read inside the importer's frame.
  for (const char* soffice : {"/usr/bin/soffice", "/usr/bin/libreoffice"}) {
    if (!fs::exists(soffice)) continue;
    auto lo = run_tool({soffice, "-env:UserInstallation=file://" + (tmp.path() / "lo").string(), "--headless", "--convert-to", "xls", "--outdir", tmp.path().string(), in.string()});
    ASSERT_EQ(lo.status, 0);
    json legacy = hook(s, "sheetioImport", {"quarter.xls", b64(read_file(tmp.path() / "quarter.xls"))});
    ASSERT_TRUE(legacy.contains("ok")) << legacy.dump();
    EXPECT_EQ(legacy["ok"].value("notice", "").rfind("Imported \"quarter.xls\"", 0), 0u) << legacy.dump();
    EXPECT_TRUE(s.wait_for("const c = document.querySelector('.sheet-grid .cell[data-ref=\"B2\"]'); return !!c && c.textContent === '25.60%'", true))
        << cell_text(s, "B2");
    EXPECT_EQ(cell_text(s, "C4"), "1333.5");
    break;
  }

  // Hostile workbooks are refused with their texts, inside the importer's frame, while the page keeps ticking
  // and the tab keeps what it had.
  std::ofstream(tmp.path() / "hostile.py") << kHostile;
  ASSERT_EQ(run_tool({python(), (tmp.path() / "hostile.py").string(), tmp.path().string()}).status, 0);
  const std::pair<const char*, const char*> hostile[] = {
      {"inflating.xlsx", "xl/worksheets/sheet1.xml is "},
      {"doctype.xlsx", "DOCTYPE"},
      {"nested.xlsx", "nest"},
      {"entries.xlsx", "200,002 entries"},
  };
  for (const auto& [file, why] : hostile) {
    s.script("window.__ticks = 0; window.__t0 = performance.now(); window.__tick = setInterval(() => window.__ticks++, 100);");
    json out = hook(s, "sheetioImport", {file, b64(read_file(tmp.path() / file))});
    const std::string notice = out.contains("ok") ? out["ok"].value("notice", "") : out.dump();
    EXPECT_EQ(notice.rfind(std::string("Can't import \"") + file + "\" — ", 0), 0u) << notice;
    EXPECT_NE(notice.find(why), std::string::npos) << notice;
    // A page stuck in the parse misses its ticks (one per 100 ms); the driver's own decoding of the file
    // on the page costs a few, so at least half must come.
    const json ticks = s.script("clearInterval(window.__tick); return [window.__ticks, performance.now() - window.__t0]");
    EXPECT_GE(ticks[0].get<int>(), int(ticks[1].get<double>() / 200) - 2) << file << " " << ticks;
    EXPECT_EQ(cell_text(s, "B2"), "25.60%") << file;
  }

  // A prompt reaches the sheet's router action, which inserts a row above the selection.
  s.script("document.querySelector('.sheet-grid .cell[data-ref=\"A2\"]').click()");
  json routed = hook(s, "routePrompt", json::array({"insert a row above", "sheet"}));
  EXPECT_EQ(routed["ok"].value("actionId", ""), "sheet.insert_row") << routed.dump();
  EXPECT_TRUE(s.wait_for("const c = document.querySelector('.sheet-grid .cell[data-ref=\"B3\"]'); return !!c && c.textContent === '25.60%'", true)) << cell_text(s, "B3");

  // A script function runs in the sandbox: the grid shows its result once it settles, and an export
  // writes that value, waiting for it first.
  s.script(R"JS(
    const st = window.__halmTest.workspaceState();
    const wb = JSON.parse(JSON.stringify(st.packs[st.currentPackId].content));
    wb.functions = { SLUG: { name: "SLUG", params: ["t"], body: "'item-' + t.toLowerCase()" } };
    wb.sheets[wb.active].cells.E1 = { value: "", formula: '=SLUG("Lamp")' };
    window.__halmTest.commitPack(st.currentPackId, wb, "agent-write");
  )JS");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.sheet-grid .cell[data-ref=\"E1\"]') || {}).textContent || ''", "item-lamp")) << cell_text(s, "E1");
  json scripted = hook(s, "sheetioExport", {"csv", "Quarter report"});
  ASSERT_TRUE(scripted.contains("ok") && scripted["ok"].contains("base64")) << scripted.dump();
  EXPECT_NE(unb64(scripted["ok"]["base64"].get<std::string>()).find(",item-lamp"), std::string::npos) << unb64(scripted["ok"]["base64"].get<std::string>());
}
