// The page's floors: a file imports only from its own floor or below, a
// feature is reached from outside only through its index.ts, two folders never
// import each other, and no module imports the index of its own folder. This
// table is the one place that places a folder of web/src on a floor; a new
// folder goes here on purpose, or this test fails.

import ts from "typescript";
import { describe, expect, it } from "vitest";

const FLOORS: Readonly<Record<string, number>> = {
  // 1: command client, events, action bus, notices, activity log, redaction, storage registry, build info
  core: 1,
  // 2: one typed wrapper per core command
  commands: 2,
  // 3: page-wide services on the commands
  services: 3,
  net: 3,
  ai: 3,
  // outside accounts, readiness, and the local daemon's admin client and watchdog
  connections: 3,
  // 4: workspaces and pages, saving, crash journal, workspace files
  store: 4,
  // zip packages under an inflation budget and the XML tree of OOXML parts; imports nothing of the page
  ooxml: 4,
  // 5: operations without views over store and services
  ops: 5,
  // 6: shared libraries of features
  canvas: 6,
  deck: 6,
  workbook: 6,
  agent: 6,
  // the document format, its Markdown projection, operations and editor
  doc: 6,
  // the importer sandbox: sealed frames that parse untrusted files and hand back JSON
  airlock: 6,
  // sandboxing rules shared by artifacts, decks and documents (host allow-list)
  artifacts: 6,
  // long-term memory files with their index, and the agent's memory tools
  memory: 6,
  // voice capture: the worklet's frames, activity detection, transcription and spoken commands
  voice: 6,
  // app-wide actions: plug-in and function registries, drafts, choices, targets, links
  actions: 6,
  // the morphview engine: data servers and the view that draws a query as a table, list, chart …
  morphview: 6,
  // the intent router: actions, their routing and the prompt lane
  router: 6,
  // 7: features, one folder each
  atlas: 7,
  // the browser canvas: tabs in the shell's tab views, reader mode, the AI side panel, the visit history and the navigation router
  browser: 7,
  calendar: 7,
  docs: 7,
  home: 7,
  // notes, tasks and reminders: the store over the core's notes store, capture, reminders, tools and the Notes canvas
  notes: 7,
  // accounts, mail commands and caches, the mail canvas, message view, compose and the inbox query
  mail: 7,
  // the photo library canvas, viewer and photo tools, with the on-device face (faces/) and photo-text (ocr/) indexes
  photos: 7,
  // remote MCP servers as tool sources, MCP apps, and the answers to the core's loopback MCP bridge
  mcp: 7,
  // local files in the granted folders: the folder grants, the file bridge, file entries, labels and readable content (shared by the file tools and the file views)
  files: 7,
  // the agent tools over the app itself: workspaces and pages, local files, connected services, diagnostics, notifications, canvas and app actions
  tools: 7,
  // the prompt bar under the canvas, its queue, the foreground run and the page's conversation memory
  prompt: 7,
  research: 7,
  settings: 7,
  sheets: 7,
  slides: 7,
  // the file browser ("stacks"): smart groups, tags and spaces, previews, file actions and the assistant tools over the selection
  stacks: 7,
  // 8: layout, rails, bars, overlays, pop-outs, and the registration of every canvas
  // named agents: the agent store, schedules, bots, the runner, permissions and agent tools
  agents: 7,
  shell: 8,
};

/** Every folder on this floor is a feature. */
const FEATURE_FLOOR = 7;
/** Files directly in web/src (main.tsx) stand above every folder. */
const ROOT_FLOOR = 9;

const CODE = /\.(ts|tsx)$/;
const RESOLVE_SUFFIXES = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];

/** Test files and the page's test doubles are not part of the floors. */
function isTestFile(path: string): boolean {
  return /\.test\.(ts|tsx)$/.test(path) || path.startsWith("test/");
}

function normalize(dir: string, spec: string): string | null {
  const parts = dir === "" ? [] : dir.split("/");
  for (const seg of spec.split("/")) {
    if (seg === "." || seg === "") continue;
    if (seg === "..") {
      if (parts.length === 0) return null; // leaves web/src
      parts.pop();
    } else parts.push(seg);
  }
  return parts.join("/");
}

const dirOf = (path: string) => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");
const folderOf = (path: string) => (path.includes("/") ? path.slice(0, path.indexOf("/")) : null);

/**
 * Checks the imports of the given sources (paths relative to web/src, texts as
 * written) against a floors table. `others` are the further files an import may
 * name (styles, data). Answers one line per fault: "file:line: what".
 */
function floorFaults(
  sources: Readonly<Record<string, string>>,
  floors: Readonly<Record<string, number>>,
  others: readonly string[] = [],
): string[] {
  const known = new Set([...Object.keys(sources), ...others]);
  const faults: string[] = [];
  const floorOf = (path: string): number | undefined => {
    const folder = folderOf(path);
    return folder === null ? ROOT_FLOOR : floors[folder];
  };
  for (const folder of new Set([...known].filter((p) => !isTestFile(p)).map(folderOf))) {
    if (folder !== null && floors[folder] === undefined) faults.push(`${folder}/: the folder has no floor in the floors table`);
  }
  // The first import from one folder into another, by "from>to".
  const crossings = new Map<string, string>();
  for (const [file, text] of Object.entries(sources)) {
    if (!CODE.test(file) || isTestFile(file)) continue;
    const from = floorOf(file);
    if (from === undefined) continue; // already named above
    for (const ref of ts.preProcessFile(text, true, true).importedFiles) {
      const spec = ref.fileName;
      if (!/^\.\.?(\/|$)/.test(spec)) continue; // a package
      const where = `${file}:${text.slice(0, ref.pos).split("\n").length}`;
      // A bundler query ("./worker?worker&url") names the file before it.
      const base = normalize(dirOf(file), spec.replace(/\?.*$/, ""));
      if (base === null) continue; // outside web/src (the package manifest)
      const target = RESOLVE_SUFFIXES.map((s) => base + s).find((p) => known.has(p));
      if (target === undefined) {
        faults.push(`${where}: imports ${spec}, which names no file`);
        continue;
      }
      const to = floorOf(target);
      const toFolder = folderOf(target);
      const fromFolder = folderOf(file);
      if (fromFolder !== null && toFolder !== null && fromFolder !== toFolder) {
        const key = `${fromFolder}>${toFolder}`;
        if (!crossings.has(key)) crossings.set(key, `${where} imports ${spec}`);
      }
      const index = /^(.*)\/index\.tsx?$/.exec(target);
      // A module's own test seams stand beside it and reach it as any test does.
      const seamOf = file === target.replace(/\.tsx?$/, ".test-support.ts");
      if (index && file !== target && file.startsWith(`${index[1]}/`) && !seamOf) {
        faults.push(`${where}: imports ${spec}, the index of its own folder ${index[1]}/`);
        continue;
      }
      if (to === undefined) {
        faults.push(`${where}: imports ${spec}, whose folder ${toFolder}/ has no floor`);
      } else if (to > from) {
        const fromName = folderOf(file) ?? file;
        faults.push(`${where}: imports ${spec}, up from ${fromName} (floor ${from}) to ${toFolder ?? target} (floor ${to})`);
      } else if (to === FEATURE_FLOOR && toFolder !== folderOf(file) && !/^[^/]+\/index\.tsx?$/.test(target)) {
        faults.push(`${where}: imports ${spec}, past the index.ts of the feature ${toFolder}/`);
      }
    }
  }
  for (const [key, there] of crossings) {
    const [a, b] = key.split(">");
    const back = crossings.get(`${b}>${a}`);
    if (back !== undefined && a < b) faults.push(`${a}/ and ${b}/ import each other: ${there}; ${back}`);
  }
  return faults;
}

const raw = import.meta.glob<string>("./**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });
const others = Object.keys(import.meta.glob("./**/*.{css,json,svg,png,woff2}"));
const strip = (p: string) => p.replace(/^\.\//, "");

describe("the page's floors", () => {
  it("every import in web/src stays on its floor or below and enters other features by their index", () => {
    const sources = Object.fromEntries(Object.entries(raw).map(([p, t]) => [strip(p), t]));
    expect(sources["main.tsx"]).toContain("createRoot");
    expect(floorFaults(sources, FLOORS, others.map(strip))).toEqual([]);
  });

  const table = { core: 1, commands: 2, store: 4, lib: 6, libb: 6, docs: 7, mail: 7, shell: 8 };
  it.each<[string, Record<string, string>, string[]]>([
    ["a lower floor", { "store/a.ts": 'import { x } from "../core/x";', "core/x.ts": "" }, []],
    ["the same floor, another folder", { "lib/a.ts": 'import "../libb/b";', "libb/b.ts": "" }, []],
    [
      "a higher floor",
      { "core/x.ts": '// the client\nimport { a } from "../store/a";', "store/a.ts": "" },
      ["core/x.ts:2: imports ../store/a, up from core (floor 1) to store (floor 4)"],
    ],
    [
      "a type-only import from above",
      { "commands/c.ts": 'import type { A } from "../store/a";', "store/a.ts": "" },
      ["commands/c.ts:1: imports ../store/a, up from commands (floor 2) to store (floor 4)"],
    ],
    [
      "a lazy import from above",
      { "store/a.ts": 'const m = await import(\n  "../shell/s"\n);', "shell/s.ts": "" },
      ["store/a.ts:2: imports ../shell/s, up from store (floor 4) to shell (floor 8)"],
    ],
    [
      "a re-export from above",
      { "lib/a.ts": 'export { d } from "../docs";', "docs/index.ts": "" },
      ["lib/a.ts:1: imports ../docs, up from lib (floor 6) to docs (floor 7)"],
    ],
    ["an import written in a comment or a text", { "core/x.ts": '// import "../shell/s";\nconst t = "import \'../shell/s\'";', "shell/s.ts": "" }, []],
    ["a feature through the other's index", { "mail/m.ts": 'import { d } from "../docs";\nimport "../docs/index";', "docs/index.ts": "" }, []],
    [
      "a feature past the other's index",
      { "mail/m.ts": 'import { d } from "../docs/model";', "docs/model.ts": "", "docs/index.ts": "" },
      ["mail/m.ts:1: imports ../docs/model, past the index.ts of the feature docs/"],
    ],
    [
      "the shell past a feature's index",
      { "shell/s.ts": 'import "../docs/views/Editor";', "docs/views/Editor.tsx": "" },
      ["shell/s.ts:1: imports ../docs/views/Editor, past the index.ts of the feature docs/"],
    ],
    ["a feature's own files", { "docs/views/Editor.tsx": 'import "../model";', "docs/model.ts": "" }, []],
    ["the entry above everything", { "main.tsx": 'import "./shell/s";\nimport "./styles.css";', "shell/s.ts": "" }, []],
    [
      "a folder importing the entry",
      { "shell/s.ts": 'import "../main";', "main.tsx": "" },
      ["shell/s.ts:1: imports ../main, up from shell (floor 8) to main.tsx (floor 9)"],
    ],
    [
      "a folder missing from the table",
      { "extras/e.ts": 'import "../core/x";', "core/x.ts": "", "core/y.ts": 'import "../extras/e";' },
      ["extras/: the folder has no floor in the floors table", "core/y.ts:1: imports ../extras/e, whose folder extras/ has no floor"],
    ],
    [
      "an import of the test doubles",
      { "store/a.ts": 'import "../test/fakeShell";', "test/fakeShell.ts": "" },
      ["store/a.ts:1: imports ../test/fakeShell, whose folder test/ has no floor"],
    ],
    [
      "tests themselves",
      { "core/x.test.ts": 'import "../shell/s";', "test/fake.ts": 'import "../shell/s";', "shell/s.ts": "" },
      [],
    ],
    ["an import that names no file", { "core/x.ts": 'import "./gone";' }, ["core/x.ts:1: imports ./gone, which names no file"]],
    [
      "two folders importing each other",
      { "lib/a.ts": 'import "../libb/b";\nimport "../libb/c";', "libb/b.ts": "", "libb/c.ts": '// the way back\nimport { a } from "../lib/a";' },
      ["lib/ and libb/ import each other: lib/a.ts:1 imports ../libb/b; libb/c.ts:2 imports ../lib/a"],
    ],
    [
      "a lazy import making a pair",
      { "mail/m.ts": 'import { d } from "../docs";', "docs/index.ts": 'const m = () => import("../mail");', "mail/index.ts": "" },
      ["docs/ and mail/ import each other: docs/index.ts:1 imports ../mail; mail/m.ts:1 imports ../docs"],
    ],
    [
      "a type-only import making a pair",
      { "lib/a.ts": 'import type { B } from "../libb/b";', "libb/b.ts": 'import { a } from "../lib/a";' },
      ["lib/ and libb/ import each other: lib/a.ts:1 imports ../libb/b; libb/b.ts:1 imports ../lib/a"],
    ],
    ["one folder using another", { "mail/m.ts": 'import "../docs";', "docs/index.ts": 'import "./model";', "docs/model.ts": "" }, []],
    [
      "a feature's file importing its own index",
      { "docs/views/Editor.tsx": 'import { d } from "../index";', "docs/index.ts": "" },
      ["docs/views/Editor.tsx:1: imports ../index, the index of its own folder docs/"],
    ],
    [
      "a file importing its own directory's index",
      { "lib/io/read.ts": 'import "./index";\nconst m = () => import(".");', "lib/io/index.ts": "" },
      ["lib/io/read.ts:1: imports ./index, the index of its own folder lib/io/", "lib/io/read.ts:2: imports ., the index of its own folder lib/io/"],
    ],
    [
      "an index and its files",
      { "lib/io/index.ts": 'export * from "./read";\nexport * from "../write";', "lib/io/read.ts": "", "lib/write.ts": "", "lib/x.ts": 'import "./io";', "lib/io/index.test-support.ts": 'import "./index";' },
      [],
    ],
  ])("%s", (_name, sources, want) => {
    expect(floorFaults(sources, table, ["styles.css"])).toEqual(want);
  });
});
