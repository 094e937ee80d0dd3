// Package relationships: which part a relationship id points at, with the
// target resolved against the source part's folder.

import { elements, parseXml } from "./xml";

export interface Relationship {
  id: string;
  type: string;
  target: string;
  external: boolean;
}

/** "<dir>_rels/<file>.rels" for a part path ("" for the package itself). */
export function relsPathFor(part: string): string {
  const slash = part.lastIndexOf("/");
  return `${part.slice(0, slash + 1)}_rels/${part.slice(slash + 1)}.rels`;
}

/** Resolves a relative target against a folder, dot segments included; a leading "/" is from the package root. */
export function resolvePartPath(baseDir: string, target: string): string {
  const parts = target.startsWith("/") ? [] : baseDir.split("/").filter(Boolean);
  for (const seg of target.split("/")) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") parts.pop();
    else parts.push(seg);
  }
  return parts.join("/");
}

export const dirOf = (part: string): string => part.slice(0, part.lastIndexOf("/") + 1);

/** Reads a relationships part; internal targets are resolved against `sourceDir`. */
export function parseRelationships(xml: string, sourceDir: string): Map<string, Relationship> {
  const out = new Map<string, Relationship>();
  for (const r of elements(parseXml(xml), "rel:Relationship")) {
    const id = r.attrs.Id ?? "";
    const raw = r.attrs.Target ?? "";
    const external = (r.attrs.TargetMode ?? "") === "External";
    out.set(id, { id, type: r.attrs.Type ?? "", target: external ? raw : resolvePartPath(sourceDir, raw), external });
  }
  return out;
}
