// Unpacking a zipped site: every entry name passes the site path rules before
// anything is inflated, and inflated bytes are counted as they come, never
// taken from the sizes the archive declares. Pure, so it runs in a worker.

import type JSZip from "jszip";

import { mediaHash, mimeOfPath } from "./mediaKinds";
import { sitePathProblem, type SiteFiles } from "./site";

export const ZIP_LIMITS = {
  archiveBytes: 50 * 1000 * 1000,
  files: 128,
  textFileBytes: 1.5 * 1024 * 1024,
  textTotalBytes: 6 * 1024 * 1024,
  mediaFileBytes: 100 * 1000 * 1000,
  mediaTotalBytes: 300 * 1000 * 1000,
};

const TEXT_EXT = /\.(html?|css|m?js|json|svg|txt|md|xml|csv)$/i;

export interface UnpackedSite {
  entryName: string;
  entryHtml: string;
  files: SiteFiles;
  media: { hash: string; mime: string; bytes: Uint8Array }[];
}

const OVER_BUDGET = "the archive inflates past its budget";
// The zip reader loads with the first site unpacked.
const inflateCapped = async (file: JSZip.JSZipObject, budget: { left: number }, cap: number, what: string) =>
  (await import("../ooxml/zip")).inflateCapped(file, budget, cap, what, OVER_BUDGET);

const ignored = (name: string) => name.startsWith("__MACOSX/") || name.split("/").pop() === ".DS_Store";

export async function unpackSiteHere(bytes: Uint8Array): Promise<UnpackedSite | { error: string }> {
  if (bytes.length > ZIP_LIMITS.archiveBytes) return { error: `the archive is ${(bytes.length / 1e6).toFixed(1)} MB, over the 50 MB limit` };
  let zip: JSZip;
  try {
    zip = await (await import("jszip")).default.loadAsync(bytes);
  } catch (e) {
    return { error: `the file is not a readable zip archive (${e instanceof Error ? e.message : String(e)})` };
  }
  const entries = Object.values(zip.files).filter((f) => !f.dir && !ignored(f.name));
  if (entries.length === 0) return { error: "the archive contains no files" };
  // JSZip tidies names ("../x" becomes "x"); the rules judge what the archive really says.
  const original = (f: JSZip.JSZipObject) => (f as JSZip.JSZipObject & { unsafeOriginalName?: string }).unsafeOriginalName ?? f.name;
  let names = entries.map((f) => original(f).normalize("NFC"));
  // One folder wrapping everything is removed.
  const first = names[0].split("/")[0];
  if (names.every((n) => n.includes("/") && n.split("/")[0] === first)) names = names.map((n) => n.slice(first.length + 1));
  const seen = new Map<string, string>();
  for (let k = 0; k < names.length; k++) {
    const why = sitePathProblem(names[k]);
    if (why) return { error: `"${original(entries[k])}": ${why}` };
    const key = names[k];
    if (seen.has(key)) return { error: `"${original(entries[k])}" and "${seen.get(key)}" name the same file once normalised` };
    seen.set(key, original(entries[k]));
  }
  const top = names.filter((n) => !n.includes("/") && /\.html?$/i.test(n));
  const index = top.find((n) => n.toLowerCase() === "index.html");
  const entryName = index ?? (top.length === 1 ? top[0] : undefined);
  if (!entryName)
    return {
      error: top.length === 0 ? "no entry: the archive has no top-level .html file (a site opens somewhere)" : `no entry: ${top.length} top-level .html files and none is index.html (${top.join(", ")}) — name one index.html`,
    };
  if (names.length - 1 > ZIP_LIMITS.files) return { error: `the archive holds ${names.length - 1} files beside the entry, over the limit of ${ZIP_LIMITS.files}` };
  const textBudget = { left: ZIP_LIMITS.textTotalBytes };
  const mediaBudget = { left: ZIP_LIMITS.mediaTotalBytes };
  const files: SiteFiles = {};
  const media: UnpackedSite["media"] = [];
  let entryHtml = "";
  const utf8 = new TextDecoder("utf-8", { fatal: true });
  for (let k = 0; k < entries.length; k++) {
    const name = names[k];
    const isText = TEXT_EXT.test(name);
    let data: Uint8Array;
    try {
      data = isText
        ? await inflateCapped(entries[k], textBudget, ZIP_LIMITS.textFileBytes, `"${name}" is over 1.5 MiB of text`)
        : await inflateCapped(entries[k], mediaBudget, ZIP_LIMITS.mediaFileBytes, `"${name}" is over 100 MB`);
    } catch (e) {
      if (textBudget.left < 0) return { error: "the text files inflate past 6 MiB in all" };
      if (mediaBudget.left < 0) return { error: "the media files inflate past 300 MB in all" };
      const msg = e instanceof Error ? e.message : String(e);
      return { error: msg.startsWith(`"${name}"`) ? msg : `"${name}" could not be inflated (${msg})` };
    }
    if (isText) {
      let text: string;
      try {
        text = utf8.decode(data);
      } catch {
        return { error: `"${name}" is not valid UTF-8 text` };
      }
      if (name === entryName) entryHtml = text;
      else files[name] = { kind: "text", text };
    } else {
      const hash = mediaHash(data);
      media.push({ hash, mime: mimeOfPath(name), bytes: data });
      files[name] = { kind: "media", ref: `halm-media:${hash}` };
    }
  }
  return { entryName, entryHtml, files, media };
}
