/// <reference types="node" />
// The corpus against the real core: a folder's text files and PDFs are
// indexed under the agent's prefix, found by a query and listed; an agent
// whose id is a LIKE-prefix of another's never sees the other's files.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createContext, runInContext } from "node:vm";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { defaultDeps, extractPdfText } from "../doc/import/importer";
import { docsListDocIdsByPrefix } from "../commands/search";
import { attachAgentCorpus, chunkAtBlankLines, describeCorpus, detachAgentCorpus, indexAgentCorpus, indexSummary, resolveCorpusFolder, type PdfReader } from "./corpus";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { agentIndexCorpus } from "../commands/agent";
import { agentToolTable } from "./tools";
import { AGENT_TOOL_NAMES as T } from "./tools.test-support";
import { agentById, createAgent, recordCorpusIndex, setCorpus } from "./store";
import { resetAgentStoreForTests } from "./store.test-support";

const tool = (name: string, input: Record<string, unknown>, agentId: string) => agentToolTable().find((t) => t.def.name === name)!.dispatch(input, { agentId, context: "autonomous" });

describe("corpus tools through the real core", () => {
  let shell: ConsoleShell;
  beforeAll(async () => {
    shell = await installConsoleShell();
  }, 30000);
  afterAll(async () => shell?.remove());


  it("indexes, queries and lists one agent's files only", async () => {
    resetAgentStoreForTests();
    const folder = join(shell.dataDir, "corpus-a");
    mkdirSync(join(folder, "sub"), { recursive: true });
    writeFileSync(join(folder, "lighthouse.md"), "# Lighthouse\nThe keeper lit the lamp at dusk on Skerry Island.\n");
    writeFileSync(join(folder, "sub", "tides.txt"), "Spring tides at the harbour reach four metres.\n");
    const other = join(shell.dataDir, "corpus-b");
    mkdirSync(other, { recursive: true });
    writeFileSync(join(other, "secret.md"), "Another agent's private plans for Skerry Island.\n");

    const a = createAgent({ name: "keeper", instructions: "answer from my files", toolGrants: [] });
    const b = createAgent({ name: "other", instructions: "x", toolGrants: [] });
    for (const [agent, dir] of [[a, folder], [b, other]] as const) {
      setCorpus(agent.id, { mode: "linked", source: dir });
      const stats = await agentIndexCorpus(agent.id, dir);
      recordCorpusIndex(agent.id, stats.chunks_written);
    }

    const listed = String(await tool(T.files, {}, a.id));
    expect(listed).toBe(`Corpus: ${folder}\n\nFiles indexed (2):\n- lighthouse.md\n- sub/tides.txt`);
    const found = String(await tool(T.query, { query: "keeper lamp dusk" }, a.id));
    expect(found).toMatch(/^Found \d+ relevant chunks:\n\n### lighthouse\.md\n/);
    expect(found).not.toContain("private plans");
    expect(String(await tool(T.query, { query: "Skerry" }, b.id))).toContain("### secret.md");
    expect(await tool(T.query, { query: "x" }, "agent-nobody")).toBe(`${T.query}: agent not found.`);
  }, 60000);
});

/** The PDF reader's engine, run as the importer's worker runs it: a bare scope without a DOM. */
async function realPdfReader(): Promise<PdfReader> {
  const text = (await import("virtual:airlock-engine/pdf-import")).default;
  const g: Record<string, unknown> = { TextDecoder, TextEncoder, Uint8Array, ArrayBuffer, Promise, setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask, btoa, atob, console, structuredClone, URL, Blob, ReadableStream, AbortController, performance, Response, Request, Headers, DOMException, Event, EventTarget, MessageChannel, AbortSignal, fetch: () => Promise.reject(new Error("no fetch")), navigator: { userAgent: "worker" } };
  g.self = g;
  g.globalThis = g;
  runInContext(text, createContext(g, { codeGeneration: { strings: false, wasm: false } }));
  const run = g.__airlockImport as (b: Uint8Array, o: unknown) => Promise<unknown>;
  return (bytes) => extractPdfText(bytes, { ...defaultDeps, importThrough: async (_m, b, o) => JSON.parse(JSON.stringify(await run(b, o))) });
}

/** A one-page PDF showing the lines given (PDF.js rebuilds the missing cross-reference table). */
function textPdf(lines: string[]): Buffer {
  const ops = lines.map((l, i) => `BT /F1 12 Tf 40 ${760 - i * 16} Td (${l.replace(/[()\\]/g, "")}) Tj ET`).join("\n");
  const body =
    "%PDF-1.4\n1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> endobj\n" +
    "3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources <</Font <</F1 5 0 R>>>>/Contents 4 0 R>> endobj\n" +
    `4 0 obj <</Length ${ops.length}>> stream\n${ops}\nendstream endobj\n` +
    "5 0 obj <</Type/Font/Subtype/Type1/BaseFont/Helvetica>> endobj\ntrailer <</Root 1 0 R>>\n%%EOF\n";
  return Buffer.from(body, "latin1");
}
const blankPdf = () => Buffer.from("%PDF-1.4\n1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> endobj\n3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]>> endobj\ntrailer <</Root 1 0 R>>\n%%EOF\n", "latin1");

describe("attaching and indexing a corpus through the real core", () => {
  let shell: ConsoleShell;
  beforeAll(async () => {
    shell = await installConsoleShell();
  }, 30000);
  afterAll(async () => shell?.remove());

  it("indexes text files and PDFs, skips a scanned and a broken PDF, and detaching clears the chunks", async () => {
    resetAgentStoreForTests();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const folder = join(shell.dataDir, "harbour");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "log.md"), "# Harbour log\nThe ferry left at noon.\n");
    writeFileSync(join(folder, "manual.pdf"), textPdf(["Beacon maintenance manual", "Replace the quartz lens every winter."]));
    writeFileSync(join(folder, "scan.pdf"), blankPdf());
    writeFileSync(join(folder, "broken.pdf"), "not a pdf at all");
    const a = createAgent({ name: "harbour", instructions: "answer from my files", toolGrants: [] });
    await attachAgentCorpus(a.id, { mode: "linked", source: folder });
    expect(describeCorpus(agentById(a.id)!)).toBe(folder);
    expect(await resolveCorpusFolder(a.id)).toBe(folder);

    const r = await indexAgentCorpus(a.id, { readPdf: await realPdfReader() });
    expect([r.filesIndexed, r.textChunks, r.pdfChunks]).toEqual([2, 1, 1]);
    expect([...r.skipped].sort()).toEqual([expect.stringMatching(/^broken\.pdf — .*Invalid PDF/), "scan.pdf — looks scanned (no extractable text)"]);
    expect(indexSummary(r)).toBe("Indexed 2 files, 2 chunks (1 text + 1 PDF); skipped 2");
    expect(agentById(a.id)!.corpus).toMatchObject({ mode: "linked", source: folder, chunkCount: 2 });

    expect(String(await tool(T.files, {}, a.id))).toBe(`Corpus: ${folder}\n\nFiles indexed (2):\n- log.md\n- manual.pdf`);
    expect(String(await tool(T.query, { query: "quartz lens winter" }, a.id))).toContain("### manual.pdf\nBeacon maintenance manual");

    expect(await detachAgentCorpus(a.id)).toBe(2);
    expect(await docsListDocIdsByPrefix(`agent:${a.id}:`)).toEqual([]);
    expect(describeCorpus(agentById(a.id)!)).toBe("No corpus attached");
  }, 120000);

  it("an owned corpus is a copy inside the bot folder", async () => {
    resetAgentStoreForTests();
    const folder = join(shell.dataDir, "owned-src");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "a.txt"), "Owned copy of the notes.\n");
    const a = createAgent({ name: "owner", instructions: "x", toolGrants: [] });
    await attachAgentCorpus(a.id, { mode: "owned", source: folder });
    expect(describeCorpus(agentById(a.id)!)).toBe("Self-contained (in bot folder)");
    const where = (await resolveCorpusFolder(a.id))!;
    expect(where.startsWith(shell.dataDir) && where !== folder).toBe(true);
    expect((await indexAgentCorpus(a.id, { readPdf: async () => ({ text: "", likelyScanned: true }) })).textChunks).toBe(1);
    expect(String(await tool(T.files, {}, a.id))).toBe("Corpus: snapshot in bot folder\n\nFiles indexed (1):\n- a.txt");
  }, 60000);
});

describe("PDF text chunks", () => {
  const para = (c: string, n: number) => c.repeat(n);
  it.each<[string, string, Array<[number, number]>]>([
    ["short paragraphs join until 2,000 characters", `${para("a", 900)}\n\n${para("b", 900)}\n\n${para("c", 900)}\n\n${para("d", 10)}`, [[0, 2704], [2706, 2716]]],
    ["a long paragraph stands alone", `${para("a", 2500)}\n \n\n${para("b", 5)}`, [[0, 2500], [2504, 2509]]],
    ["blank text has none", " \n\n \n", []],
  ])("%s", (_n, text, ranges) => {
    const chunks = chunkAtBlankLines(text);
    expect(chunks.map((c) => [c.start, c.end])).toEqual(ranges);
    for (const c of chunks) expect(c.text.replace(/\n\n/g, "")).toBe(text.slice(c.start, c.end).replace(/\s+/g, ""));
  });

  it.each([
    [{}, "No corpus attached"],
    [{ corpus: { mode: "none" as const } }, "No corpus attached"],
    [{ corpus: { mode: "linked" as const, source: "/home/u/notes" } }, "/home/u/notes"],
    [{ corpus: { mode: "linked" as const } }, "(linked source missing)"],
    [{ corpus: { mode: "owned" as const } }, "Self-contained (in bot folder)"],
  ])("describeCorpus %j", (a, text) => expect(describeCorpus(a)).toBe(text));
});
