// The list beside the unused-code check: one unused name a line, as
//   <name> <file> # <subject of the work that wires it>
// where <name> is an export, "(file)" for a whole file, or a package name
// with the file "package.json". Lines starting with "#" are comments.

export const UNCLASSIFIED = "UNCLASSIFIED";
const FILE = "(file)";

const KINDS = [
  ["files", "file"],
  ["exports", "export"],
  ["types", "type"],
  ["enumMembers", "enum member"],
  ["namespaceMembers", "namespace member"],
  ["dependencies", "dependency"],
  ["devDependencies", "dependency"],
  ["optionalPeerDependencies", "dependency"],
  ["unlisted", "unlisted dependency"],
  ["binaries", "unlisted binary"],
  ["unresolved", "unresolved import"],
];

const keyOf = (name, file) => `${name} ${file}`;

/** What a knip JSON report finds, one entry per name and file, in a stable order. */
export function findingsOf(report) {
  const out = new Map();
  for (const issue of report.issues ?? []) {
    for (const [field, kind] of KINDS) {
      for (const item of issue[field] ?? []) {
        const name = field === "files" ? FILE : item.name;
        out.set(keyOf(name, issue.file), { key: keyOf(name, issue.file), kind, name, file: issue.file });
      }
    }
  }
  return [...out.values()].sort((a, b) => (a.file === b.file ? a.name.localeCompare(b.name) : a.file.localeCompare(b.file)));
}

/** The list's entries by key, and what is wrong with any of its lines. */
export function parseBaseline(text) {
  const entries = new Map();
  const errors = [];
  text.split("\n").forEach((raw, i) => {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) return;
    const m = /^(\S+)\s+(\S+)\s+#\s*(\S.*)$/.exec(line);
    if (!m) {
      errors.push(`line ${i + 1} is not "<name> <file> # <subject>": ${line}`);
      return;
    }
    const [, name, file, subject] = m;
    const key = keyOf(name, file);
    if (entries.has(key)) errors.push(`line ${i + 1} repeats ${name} ${file}`);
    entries.set(key, { key, name, file, subject: subject.trim() });
  });
  return { entries, errors };
}

/** Unused names the list lacks, listed names no longer unused, and lines not yet given a subject. */
export function compareToBaseline(findings, baseline) {
  const found = new Set(findings.map((f) => f.key));
  const unlisted = findings.filter((f) => !baseline.entries.has(f.key));
  const listed = [...baseline.entries.values()];
  const used = listed.filter((e) => !found.has(e.key));
  const unclassified = listed.filter((e) => found.has(e.key) && e.subject === UNCLASSIFIED);
  return { unlisted, used, unclassified };
}

/** The list rewritten from the findings: the header comment kept, each kept line with its subject, new ones UNCLASSIFIED. */
export function formatBaseline(oldText, findings, baseline) {
  const header = [];
  for (const line of oldText.split("\n")) {
    if (!line.startsWith("#")) break;
    header.push(line);
  }
  const lines = findings.map((f) => `${f.name} ${f.file} # ${baseline.entries.get(f.key)?.subject ?? UNCLASSIFIED}`);
  return [...header, ...(header.length ? [""] : []), ...lines, ""].join("\n");
}
