// The engine driver: reads the closed world from stdin, compiles
// /templates/main.typ with typst-ts and writes the PDF or the failure to stdout.
"use strict";
const fs = require("fs");
const path = require("path");
const [modules, root] = process.argv.slice(-2);

function readAll(fd) {
  const chunks = [];
  const buf = Buffer.alloc(1 << 20);
  for (;;) {
    let n;
    try {
      n = fs.readSync(fd, buf, 0, buf.length, null);
    } catch (e) {
      if (e.code === "EAGAIN") continue;
      if (e.code === "EOF") break;
      throw e;
    }
    if (n === 0) break;
    chunks.push(Buffer.from(buf.subarray(0, n)));
  }
  return Buffer.concat(chunks);
}

function writeAll(bytes) {
  let off = 0;
  while (off < bytes.length) off += fs.writeSync(1, bytes, off, bytes.length - off);
}

function fail(stage, messages) {
  writeAll(Buffer.concat([Buffer.from([1]), Buffer.from(JSON.stringify({ stage, messages }))]));
  process.exit(0);
}

const input = readAll(0);
let pos = 0;
function u32() {
  if (pos + 4 > input.length) throw new Error("the world on stdin is cut short");
  const v = input.readUInt32LE(pos);
  pos += 4;
  return v;
}
function bytes(n) {
  if (pos + n > input.length) throw new Error("the world on stdin is cut short");
  const b = input.subarray(pos, pos + n);
  pos += n;
  return b;
}
const files = [];
for (let n = u32(); n > 0; n--) {
  const p = bytes(u32()).toString("utf8");
  files.push([p, bytes(u32())]);
}
const fonts = [];
for (let n = u32(); n > 0; n--) fonts.push(bytes(u32()));
if (pos !== input.length) throw new Error("the world on stdin has trailing bytes");

const { NodeCompiler } = require(path.join(modules, "@myriaddreamin", "typst-ts-node-compiler"));
let compiler;
try {
  compiler = NodeCompiler.create({ workspace: root, fontArgs: [{ fontBlobs: fonts }] });
  for (const [p, b] of files) compiler.mapShadow(root + p, b);
} catch (e) {
  fail("world", [String(e && e.message ? e.message : e)]);
}
// The engine lists each error's trace ("while calling …") after it as entries
// of a lower severity; only the errors' own messages are kept.
const SEVERITY_ERROR = 1;
const messages = (err) =>
  (err ? err.shortDiagnostics : []).filter((d) => d.severity === SEVERITY_ERROR).map((d) => String(d.message));
const result = compiler.compile({ mainFilePath: root + "/templates/main.typ" });
const error = result.takeError();
if (error || !result.result) fail("compile", messages(error));
let pdf;
try {
  pdf = compiler.pdf(result.result);
} catch (e) {
  fail("export", [String(e && e.message ? e.message : e)]);
}
const head = Buffer.alloc(9);
head[0] = 0;
head.writeBigUInt64LE(BigInt(pdf.length), 1);
writeAll(Buffer.concat([head, pdf]));
