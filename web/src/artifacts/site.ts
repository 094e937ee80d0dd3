// Multi-file artifacts ("sites"): the path rules every site file passes, and
// the composition that turns one page of the site into a single document the
// sealed frame can show — stylesheets and scripts inlined, media by
// reference, links between pages as "halm-page:" links the viewer follows.

import { attrOf, scanHtml, type Token } from "./scan";

export type SiteFile = { kind: "text"; text: string } | { kind: "media"; ref: string };
export type SiteFiles = Record<string, SiteFile>;

/** Why a path cannot name a site file, or null when it can. The path is NFC-normalised first. */
export function sitePathProblem(raw: string): string | null {
  const p = raw.normalize("NFC");
  if (p.length === 0) return "empty path";
  if ([...p].length > 200) return "path longer than 200 characters";
  if (p.includes("\\")) return "backslash in path — POSIX separators only";
  if (/^[a-zA-Z]:/.test(p)) return "drive letter — relative paths only";
  if (p.startsWith("/")) return "absolute path — relative paths only";
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(p)) return "control character in path";
  const segs = p.split("/");
  if (segs.length > 16) return "more than 16 path segments";
  for (const s of segs) {
    if (s === "") return "empty path segment";
    if (s === "..") return 'traversal segment ".."';
    if (s === ".") return '"." segment — write the path without it';
  }
  return null;
}

export const isPagePath = (p: string) => /\.html?$/i.test(p);
const isCssPath = (p: string) => /\.css$/i.test(p);
const isSvgPath = (p: string) => /\.svg$/i.test(p);

/** A reference with a scheme, "//" or "#" is external and left alone. */
export function isExternalRef(ref: string): boolean {
  return /^[a-z][a-z0-9+.-]*:/i.test(ref) || ref.startsWith("//") || ref.startsWith("#");
}

/** Resolves a reference against the directory of the file that holds it; null when it leaves the site. */
export function resolveRef(ref: string, fromFile: string): string | null {
  let path = ref.split(/[?#]/)[0];
  try {
    path = decodeURIComponent(path);
  } catch {
    return null;
  }
  if (path === "") return null;
  const base = fromFile.includes("/") ? fromFile.slice(0, fromFile.lastIndexOf("/")).split("/") : [];
  const parts = path.startsWith("/") ? [] : [...base];
  for (const seg of path.split("/")) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") {
      if (parts.length === 0) return null;
      parts.pop();
    } else parts.push(seg);
  }
  return parts.join("/").normalize("NFC");
}

export interface Composed {
  html: string;
  /** "<reference> (from <file>): <reason>" per reference that could not be resolved. */
  unresolved: string[];
  /** The path of the page shown ("" for the entry). */
  page: string;
}

function escAttr(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
}

function svgDataUrl(text: string): string {
  return `data:image/svg+xml,${encodeURIComponent(text)}`;
}

/** Rewrites attributes of a start tag; `set` maps names to new values (null removes). */
function rewriteTag(text: string, tag: Extract<Token, { type: "start" }>, set: Record<string, string | null>, add: Record<string, string> = {}): string {
  let out = "";
  let at = tag.start;
  const done = new Set<string>();
  for (const a of tag.attrs) {
    if (!(a.name in set)) continue;
    const v = set[a.name];
    out += v === null ? text.slice(at, a.start).replace(/\s+$/, "") : text.slice(at, a.start);
    if (v !== null) out += `${a.name}="${escAttr(v)}"`;
    at = a.end;
    done.add(a.name);
  }
  let rest = text.slice(at, tag.end);
  const extra = Object.entries(add)
    .filter(([k]) => !done.has(k))
    .map(([k, v]) => ` ${k}="${escAttr(v)}"`)
    .join("");
  if (extra) rest = rest.replace(/\s*\/?>$/, (m) => extra + m);
  return out + rest;
}

interface Ctx {
  files: SiteFiles;
  entryPath: string;
  entryAliases: Set<string>;
  unresolved: string[];
}

function note(ctx: Ctx, ref: string, from: string, reason: string): string {
  const s = `${ref} (from ${from}): ${reason}`;
  ctx.unresolved.push(s);
  return s;
}

/** A stylesheet's CSS with @import of site .css files inlined (8 levels, cycles refused) and url() rewritten. */
function composeCss(css: string, file: string, ctx: Ctx, chain: string[]): string {
  const withImports = css.replace(/@import\s+(?:url\(\s*)?(["']?)([^"')\s;]+)\1\s*\)?([^;]*);/gi, (m, _q, ref: string) => {
    if (isExternalRef(ref)) return m;
    const path = resolveRef(ref, file);
    const f = path ? ctx.files[path] : undefined;
    if (!path || !f || f.kind !== "text" || !isCssPath(path)) {
      note(ctx, ref, file, "no such stylesheet");
      return m;
    }
    if (chain.includes(path)) {
      note(ctx, ref, file, "import cycle refused");
      return "";
    }
    if (chain.length >= 8) {
      note(ctx, ref, file, "imports nested deeper than 8 levels");
      return "";
    }
    return composeCss(f.text, path, ctx, [...chain, path]);
  });
  return withImports.replace(/url\(\s*(["']?)([^"')]+)\1\s*\)/gi, (m, _q, ref: string) => {
    if (isExternalRef(ref.trim())) return m;
    const path = resolveRef(ref.trim(), file);
    const f = path ? ctx.files[path] : undefined;
    if (!path || !f) {
      note(ctx, ref, file, "no such file");
      return m;
    }
    if (f.kind === "media") return `url("${f.ref}")`;
    if (isSvgPath(path)) return `url("${svgDataUrl(f.text)}")`;
    note(ctx, ref, file, "not a picture or media file");
    return m;
  });
}

function mediaUrl(ref: string, from: string, ctx: Ctx): string | null {
  if (isExternalRef(ref)) return null;
  const path = resolveRef(ref, from);
  const f = path ? ctx.files[path] : undefined;
  if (!path || !f) {
    note(ctx, ref, from, "no such file");
    return null;
  }
  if (f.kind === "media") return f.ref;
  if (isSvgPath(path)) return svgDataUrl(f.text);
  note(ctx, ref, from, "not a media file");
  return null;
}

function rewriteSrcset(value: string, from: string, ctx: Ctx): string | null {
  let changed = false;
  const out = value
    .split(",")
    .map((cand) => {
      const m = /^(\s*)(\S+)(.*)$/.exec(cand);
      if (!m) return cand;
      const url = mediaUrl(m[2], from, ctx);
      if (!url) return cand;
      changed = true;
      return `${m[1]}${url}${m[3]}`;
    })
    .join(",");
  return changed ? out : null;
}

function pageLink(ref: string, from: string, ctx: Ctx): string | null {
  if (isExternalRef(ref)) return null;
  const path = resolveRef(ref, from);
  if (path === null) return null;
  if (ctx.entryAliases.has(path)) return "halm-page:";
  const f = ctx.files[path];
  if (f && f.kind === "text" && isPagePath(path)) return `halm-page:${path}`;
  if (isPagePath(path)) note(ctx, ref, from, "no such page");
  return null;
}

function composePage(html: string, file: string, ctx: Ctx): string {
  const tokens = scanHtml(html);
  let out = "";
  let at = 0;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.type !== "start") continue;
    const emit = (replacement: string, end: number) => {
      out += html.slice(at, t.start) + replacement;
      at = end;
    };
    if (t.name === "link") {
      const rel = (attrOf(t, "rel") ?? "").toLowerCase().split(/\s+/);
      const href = attrOf(t, "href");
      if (!rel.includes("stylesheet") || rel.includes("alternate") || !href || isExternalRef(href)) continue;
      const path = resolveRef(href, file);
      const f = path ? ctx.files[path] : undefined;
      if (!path || !f || f.kind !== "text") {
        const why = note(ctx, href, file, f ? "not a text file" : "no such stylesheet");
        emit(`<link rel="halm-unresolved" data-halm-unresolved="${escAttr(why)}">`, t.end);
        continue;
      }
      emit(`<style data-halm-file="${escAttr(path)}">${composeCss(f.text, path, ctx, [path]).replace(/<\/style/gi, "<\\/style")}</style>`, t.end);
      continue;
    }
    if (t.name === "script") {
      const src = attrOf(t, "src");
      if (!src || isExternalRef(src)) continue;
      const close = tokens[i + 1]?.type === "end" ? tokens[i + 1] : tokens[i + 2];
      const bodyEnd = close && close.type === "end" ? close.start : t.end;
      const end = close && close.type === "end" ? close.end : t.end;
      const hasBody = html.slice(t.end, bodyEnd).trim() !== "";
      const path = resolveRef(src, file);
      const f = path ? ctx.files[path] : undefined;
      let why: string | null = null;
      if (!path || !f) why = "no such script";
      else if (f.kind !== "text") why = "not a text file";
      else if (hasBody) why = "a script with both src and a body";
      else if (/<!--[\s\S]*<script/i.test(f.text)) why = 'the file holds "<!--" followed by "<script", which would end the inline script early';
      if (why || !f || f.kind !== "text" || !path) {
        const s = note(ctx, src, file, why ?? "no such script");
        emit(`<script type="text/x-halm-unresolved" data-halm-unresolved="${escAttr(s)}"></script>`, end);
        i = close && close.type === "end" ? tokens.indexOf(close) : i;
        continue;
      }
      emit(`${rewriteTag(html, t, { src: null }, { "data-halm-file": path })}${f.text.replace(/<\/script/gi, "<\\/script")}</script>`, end);
      i = tokens.indexOf(close);
      continue;
    }
    if (t.name === "img" || t.name === "source" || t.name === "video" || t.name === "audio") {
      const set: Record<string, string> = {};
      for (const name of ["src", "poster"]) {
        const v = attrOf(t, name);
        if (v) {
          const url = mediaUrl(v, file, ctx);
          if (url) set[name] = url;
        }
      }
      const srcset = attrOf(t, "srcset");
      if (srcset) {
        const v = rewriteSrcset(srcset, file, ctx);
        if (v) set.srcset = v;
      }
      if (Object.keys(set).length > 0) emit(rewriteTag(html, t, set), t.end);
      continue;
    }
    if (t.name === "a") {
      const href = attrOf(t, "href");
      if (!href) continue;
      const link = pageLink(href, file, ctx);
      if (link !== null) emit(rewriteTag(html, t, { href: link }), t.end);
    }
  }
  return out + html.slice(at);
}

/**
 * Composes the page to show. The entry is `entryHtml` at "index.html" (or
 * its entry name); `page` names another text page of the site, "" or absent
 * for the entry.
 */
export function composeSite(entryHtml: string, files: SiteFiles, opts: { page?: string; entryName?: string } = {}): Composed {
  const entryPath = opts.entryName || "index.html";
  const ctx: Ctx = { files, entryPath, entryAliases: new Set(["index.html", entryPath]), unresolved: [] };
  const want = opts.page ?? "";
  const f = want ? files[want] : undefined;
  if (want && f && f.kind === "text" && isPagePath(want) && !ctx.entryAliases.has(want))
    return { html: composePage(f.text, want, ctx), unresolved: ctx.unresolved, page: want };
  return { html: composePage(entryHtml, entryPath, ctx), unresolved: ctx.unresolved, page: "" };
}

