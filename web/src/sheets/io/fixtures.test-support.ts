// Small SpreadsheetML packages written by hand, each showing one thing.

import JSZip from "jszip";

const MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

export interface FixtureSheet {
  name: string;
  xml: string;
  state?: string;
  rels?: string;
}

export async function xlsxPackage(opts: {
  sheets: FixtureSheet[];
  sst?: string[];
  styles?: string;
  workbookExtra?: string;
  activeTab?: number;
  extra?: Record<string, string | Uint8Array>;
}): Promise<Uint8Array> {
  const zip = new JSZip();
  zip.file(
    "xl/workbook.xml",
    `<?xml version="1.0"?><workbook xmlns="${MAIN}" xmlns:r="${R}">${opts.activeTab !== undefined ? `<bookViews><workbookView activeTab="${opts.activeTab}"/></bookViews>` : ""}<sheets>${opts.sheets
      .map((s, i) => `<sheet name="${s.name}" sheetId="${i + 1}"${s.state ? ` state="${s.state}"` : ""} r:id="rId${i + 1}"/>`)
      .join("")}</sheets>${opts.workbookExtra ?? ""}</workbook>`,
  );
  zip.file(
    "xl/_rels/workbook.xml.rels",
    `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${opts.sheets
      .map((_, i) => `<Relationship Id="rId${i + 1}" Type="${R}/worksheet" Target="worksheets/sheet${i + 1}.xml"/>`)
      .join("")}<Relationship Id="rS" Type="${R}/styles" Target="styles.xml"/><Relationship Id="rT" Type="${R}/sharedStrings" Target="sharedStrings.xml"/></Relationships>`,
  );
  opts.sheets.forEach((s, i) => {
    zip.file(`xl/worksheets/sheet${i + 1}.xml`, `<?xml version="1.0"?><worksheet xmlns="${MAIN}" xmlns:r="${R}">${s.xml}</worksheet>`);
    if (s.rels) zip.file(`xl/worksheets/_rels/sheet${i + 1}.xml.rels`, `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${s.rels}</Relationships>`);
  });
  if (opts.sst) zip.file("xl/sharedStrings.xml", `<sst xmlns="${MAIN}">${opts.sst.join("")}</sst>`);
  if (opts.styles) zip.file("xl/styles.xml", `<styleSheet xmlns="${MAIN}">${opts.styles}</styleSheet>`);
  for (const [p, v] of Object.entries(opts.extra ?? {})) zip.file(p, v);
  return zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
}

export const rows = (...rs: string[]): string => `<sheetData>${rs.join("")}</sheetData>`;
