// Peak memory while the attachment reader refuses a docx and an xlsx whose zip
// headers claim 1,000 bytes for a part that inflates to 120 MB (the fixtures
// of the mail tools' end-to-end file): the process's resident set and array
// buffers sampled every 2 ms during each read, above what they were before.
// The docx goes through the docx-import engine as the Airlock's worker runs it.
// usage: vite-node memory.ts
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createContext, runInContext } from "node:vm";
import { defaultImporterDeps, importBytes } from "../../web/src/doc/import";
import { readAttachment, type ReaderDeps } from "../../web/src/mail/tools/reader";
import { renderWorkbook } from "../../web/src/sheets/io/window";

const dir = mkdtempSync(join(tmpdir(), "mail-attach-memory-"));
const src = join(import.meta.dirname ?? __dirname, "..", "..");

async function docxEngine(): Promise<(bytes: Uint8Array, opts: unknown) => Promise<never>> {
  const text = (await import("virtual:airlock-engine/docx-import")).default as string;
  const g: Record<string, unknown> = { TextDecoder, TextEncoder, Uint8Array, ArrayBuffer, Promise, setTimeout, clearTimeout, queueMicrotask, btoa, atob, console };
  g.self = g;
  g.globalThis = g;
  runInContext(text, createContext(g, { codeGeneration: { strings: false, wasm: false } }));
  return g.__airlockImport as never;
}

async function peakDuring(f: () => Promise<unknown>): Promise<{ rss: number; buffers: number; answer: unknown }> {
  (globalThis as { gc?: () => void }).gc?.();
  const base = process.memoryUsage();
  let rss = 0;
  let buffers = 0;
  const sample = () => {
    const m = process.memoryUsage();
    rss = Math.max(rss, m.rss - base.rss);
    buffers = Math.max(buffers, m.arrayBuffers - base.arrayBuffers);
  };
  const timer = setInterval(sample, 2);
  const answer = await f();
  sample();
  clearInterval(timer);
  return { rss, buffers, answer };
}

async function main() {
  const hostile = join(dir, "hostile.eml");
  execFileSync("bash", [join(src, "tests/tools/mail_attachment_fixtures.sh"), join(dir, "plain.eml"), hostile], { stdio: "inherit" });
  const parts = JSON.parse(
    execFileSync("/usr/bin/python3", ["-c", "import base64, email, json, sys\nm = email.message_from_binary_file(open(sys.argv[1], 'rb'))\nprint(json.dumps({p.get_filename(): base64.b64encode(p.get_payload(decode=True)).decode() for p in m.walk() if p.get_filename()}))", hostile]).toString(),
  ) as Record<string, string>;
  const engine = await docxEngine();
  const deps: ReaderDeps = {
    modelSeesImages: false,
    workbookWindow: (bytes, opts) => renderWorkbook(bytes, opts),
    readDeck: async () => [],
    docxMarkdown: async (bytes, name) => {
      const r = await importBytes(bytes, name, { ...defaultImporterDeps, importThrough: (_m, b, o) => engine(b, o) });
      return r.rawMarkdown ?? "";
    },
  };
  const MB = 1024 * 1024;
  for (const [name, mime] of [
    ["bomb.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"],
    ["bomb.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"],
  ] as const) {
    const b64 = parts[name]!;
    const att = { filename: name, mimeType: mime, size: Buffer.from(b64, "base64").length, contentB64: b64 };
    const { rss, buffers, answer } = await peakDuring(() => readAttachment(att, {}, deps));
    const refused = (answer as { refused?: string }).refused ?? "answered";
    console.log(`${name} (${(att.size / 1024).toFixed(0)} KiB on the wire, a part inflating to 120 MiB): ${refused}; peak above the start: resident ${(rss / MB).toFixed(1)} MiB, array buffers ${(buffers / MB).toFixed(1)} MiB`);
  }
  rmSync(dir, { recursive: true, force: true });
}

await main();
