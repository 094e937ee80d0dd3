// See run.sh. Prints medians and the ratios against their bounds (2×, 1.5× and 1.2×).
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { installConsoleShell } from "../../web/src/test/consoleInvoke";
import * as P from "../../web/src/commands/projects";
import { buildTimeline } from "../../web/src/research/history";
import { changedSections } from "../../web/src/research/source";
import { benchRound } from "./round";

(globalThis as unknown as { window: unknown }).window = globalThis;
const rounds = Number(process.argv[process.argv.length - 1]) || 5;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const time = async (f: () => unknown) => {
  const t = performance.now();
  await f();
  return performance.now() - t;
};

const COMMITS = 5000;
const TAGS = 500;

/** Writes the history with one fast-import stream: every 10th commit ends a run. */
function generateHistory(folder: string): void {
  const branch = execFileSync("git", ["-C", folder, "symbolic-ref", "HEAD"], { encoding: "utf8" }).trim();
  const head = execFileSync("git", ["-C", folder, "rev-parse", "HEAD"], { encoding: "utf8" }).trim();
  let s = "";
  for (let i = 1; i <= COMMITS; i++) {
    const research = i % 2 === 0;
    const msg = research
      ? `Researched: Section ${i % 40}\n\n- Words added: ${i}\n- Sources used: 3\n- Duration: 1.0s\n\nhalm-event: section.research.complete\nhalm-section: s${i % 40}\nhalm-checkpoint: auto\n`
      : `Edited: fixed ${i}\n\nhalm-event: edit.doc.user\nhalm-section: s${i % 40}\nhalm-checkpoint: minor\n`;
    const body = `commit ${i}\n`;
    s += `commit ${branch}\nmark :${i}\ncommitter halm <halm@localhost> ${1_700_000_000 + i} +0000\ndata ${Buffer.byteLength(msg)}\n${msg}\n`;
    s += i > 1 ? `from :${i - 1}\n` : `from ${head}\n`;
    s += `M 100644 inline source.md\ndata ${Buffer.byteLength(body)}\n${body}\n`;
  }
  for (let n = 1; n <= TAGS; n++) {
    const msg = `run ${n}\n`;
    s += `tag halm-run-${n}\nfrom :${n * (COMMITS / TAGS)}\ntagger halm <halm@localhost> ${1_700_000_000 + n * 10} +0000\ndata ${Buffer.byteLength(msg)}\n${msg}\n`;
  }
  execFileSync("git", ["-C", folder, "fast-import", "--quiet", "--force"], { input: s });
  execFileSync("git", ["-C", folder, "reset", "--hard", "-q"]);
}

const PY_TIMELINE = String.raw`
import subprocess, sys, re
folder = sys.argv[1]
out = subprocess.run(["git", "-C", folder, "log", "-n", "6000", "--format=%H%x00%h%x00%an%x00%at%x00%B%x1e"], capture_output=True, text=True).stdout
tags = subprocess.run(["git", "-C", folder, "for-each-ref", "refs/tags/halm-run-*", "--format=%(refname:short)%00%(*objectname)%00%(objectname)"], capture_output=True, text=True).stdout
at = {}
for line in tags.splitlines():
    name, peeled, oid = line.split("\0")
    at.setdefault(peeled or oid, name)
entries, run, edits = [], None, 0
for rec in out.split("\x1e"):
    rec = rec.strip("\n")
    if not rec: continue
    oid, short, author, ts, msg = rec.split("\0", 4)
    paras = msg.strip().split("\n\n")
    trailers = [l.split(": ", 1) for l in paras[-1].splitlines() if re.match(r"^[A-Za-z0-9-]+: ", l)] if len(paras) > 1 else []
    research = ["halm-event", "section.research.complete"] in trailers
    if oid in at:
        run = {"tag": at[oid], "commits": 0, "sections": [], "edits": edits}
        entries.append(run); edits = 0
    if research and run is not None:
        run["commits"] += 1
        for k, v in trailers:
            if k == "halm-section" and v not in run["sections"]: run["sections"].append(v)
        continue
    if not research: edits += 1
    entries.append({"edit": msg.split("\n")[0]})
print(len(entries))
`;

const PY_SECTIONS = String.raw`
import sys, re
a = open(sys.argv[1], encoding="utf-8").read(); b = open(sys.argv[2], encoding="utf-8").read()
anchor = re.compile(r"^<!--\s*halm:section\s*=\s*([a-z0-9-]+)\s*-->\s*$", re.M)
def split(t):
    out, last, cur = {}, 0, None
    for m in anchor.finditer(t):
        if cur is not None and cur not in out: out[cur] = t[last:m.start()]
        cur, last = m.group(1), m.end()
    if cur is not None and cur not in out: out[cur] = t[last:]
    return out
x, y = split(a), split(b)
print(len([k for k in y if x.get(k) != y[k]] + [k for k in x if k not in y]))
`;

async function main(): Promise<void> {
  const shell = await installConsoleShell();
  const root = mkdtempSync(join(tmpdir(), "halm-bench-research-"));
  try {
    // (a) the timeline
    const info = await P.projectCreate(join(root, "Bench"), {
      templateId: "t", templateYaml: "id: t\n", projectName: "Bench", projectId: "bench", templateRef: "builtin/adr", sections: [{ id: "a", title: "A", order: 1 }],
    });
    generateHistory(info.folderPath);
    writeFileSync(join(root, "timeline.py"), PY_TIMELINE);
    const page: number[] = [];
    const py: number[] = [];
    let entries = 0;
    for (let r = 0; r < rounds; r++) {
      page.push(await time(async () => {
        const [log, tags] = await Promise.all([P.projectGitLog(info.folderPath, COMMITS + 10), P.projectGitListRunTags(info.folderPath)]);
        entries = buildTimeline(log, tags).length;
      }));
      py.push(await time(() => spawnSync("python3", [join(root, "timeline.py"), info.folderPath], { encoding: "utf8" })));
    }
    const ra = median(page) / median(py);
    console.log(`(a) timeline of ${COMMITS} commits, ${TAGS} run tags (${entries} entries): page ${median(page).toFixed(1)} ms, git log + Python ${median(py).toFixed(1)} ms, ratio ${ra.toFixed(2)} (bound 2.00) ${ra <= 2 ? "ok" : "OVER"}`);

    // (b) changed sections of a 2 MB source with 400 anchors
    const para = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. ".repeat(64);
    const before = Array.from({ length: 400 }, (_, i) => `<!-- halm:section=s${i} -->\n## Section ${i}\n\n${para}\n`).join("\n");
    const after = before.replace("## Section 7\n\nLorem", "## Section 7\n\nIpsum").replace("## Section 399\n\nLorem", "## Section 399\n\nDolor");
    writeFileSync(join(root, "a.md"), before);
    writeFileSync(join(root, "b.md"), after);
    writeFileSync(join(root, "sections.py"), PY_SECTIONS);
    const pyStart = await time(() => spawnSync("python3", ["-c", "pass"]));
    const pageB: number[] = [];
    const pyB: number[] = [];
    let found: string[] = [];
    for (let r = 0; r < rounds; r++) {
      pageB.push(await time(() => (found = changedSections(before, after))));
      // the interpreter's own start is taken off, so both sides measure the comparison
      pyB.push((await time(() => spawnSync("python3", [join(root, "sections.py"), join(root, "a.md"), join(root, "b.md")]))) - pyStart);
    }
    const rb = median(pageB) / Math.max(median(pyB), 0.01);
    console.log(`(b) changed sections of ${(before.length / 1e6).toFixed(1)} MB, 400 anchors (found ${found.join(", ")}): page ${median(pageB).toFixed(1)} ms, Python ${median(pyB).toFixed(1)} ms, ratio ${rb.toFixed(2)} (bound 1.50) ${rb <= 1.5 ? "ok" : "OVER"}`);
    await benchRound(rounds, median);
  } finally {
    await shell.remove();
    rmSync(root, { recursive: true, force: true });
  }
}

void main();
