// The unused-code check: runs knip in production mode (tests and their
// helpers are no callers) and holds what it reports against
// unused-baseline.txt, the names that a piece of work in hand will wire.
//
//   node tools/unused.mjs            check: fails on an unused name the list
//                                    lacks, on a listed name that is used now,
//                                    and on a line still marked UNCLASSIFIED
//   node tools/unused.mjs --baseline rewrite the list from what knip reports:
//                                    kept lines keep their subject, used ones
//                                    go, new ones come in as UNCLASSIFIED
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { compareToBaseline, findingsOf, formatBaseline, parseBaseline } from "./unusedList.mjs";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const listPath = resolve(web, "unused-baseline.txt");

function runKnip() {
  const bin = resolve(web, "node_modules/knip/bin/knip.js");
  const run = spawnSync(process.execPath, [bin, "--production", "--reporter", "json", "--no-progress"], {
    cwd: web,
    encoding: "utf8",
    maxBuffer: 64 * 1024 * 1024,
  });
  // knip exits 1 when it reports anything; only a run without a report is a fault.
  let report;
  try {
    report = JSON.parse(run.stdout);
  } catch {
    process.stderr.write(run.stderr || run.stdout);
    console.error(`unused-code check: knip gave no report (exit ${run.status})`);
    process.exit(2);
  }
  return findingsOf(report);
}

const findings = runKnip();
const listText = existsSync(listPath) ? readFileSync(listPath, "utf8") : "";
const baseline = parseBaseline(listText);

if (process.argv.includes("--baseline")) {
  const text = formatBaseline(listText, findings, baseline);
  writeFileSync(listPath, text);
  const unclassified = findings.filter((f) => !baseline.entries.has(f.key)).length;
  console.log(`unused-baseline.txt: ${findings.length} lines, ${unclassified} new (UNCLASSIFIED)`);
  process.exit(0);
}

const { unlisted, used, unclassified } = compareToBaseline(findings, baseline);
for (const line of baseline.errors) console.log(`unused-baseline.txt: ${line}`);
if (unlisted.length) {
  console.log(`Unused in production code and not in unused-baseline.txt (${unlisted.length}): call it, move a test seam to a *.test-support.ts file, or delete it:`);
  for (const f of unlisted) console.log(`  ${f.kind} ${f.name} ${f.file}`);
}
if (used.length) {
  console.log(`In unused-baseline.txt but used now (${used.length}): remove the line (npm run knip:baseline does):`);
  for (const e of used) console.log(`  ${e.name} ${e.file}`);
}
if (unclassified.length) {
  console.log(`Marked UNCLASSIFIED in unused-baseline.txt (${unclassified.length}): name the work that wires each, or mend it:`);
  for (const e of unclassified) console.log(`  ${e.name} ${e.file}`);
}
const failed = unlisted.length + used.length + unclassified.length + baseline.errors.length;
if (failed) process.exit(1);
console.log(`unused-code check: ${findings.length} unused names, all in unused-baseline.txt`);
