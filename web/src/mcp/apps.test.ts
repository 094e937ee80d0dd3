// MCP apps without a registry: reading listings, trust and launch texts, the
// capability gate, the HTML window's policy, the native tree limits, the
// tool catalogue's groups and the data views of results.
import { beforeEach, describe, expect, it } from "vitest";
import {
  appCsp,
  checkCapability,
  cspHost,
  dataView,
  groupTools,
  installedApps,
  launchRefusal,
  normaliseEntry,
  normaliseListing,
  sanitiseTree,
  treeDepth,
  treeSize,
  trustTier,
  useInstalledApps,
  type InstalledApp,
  type RegistryEntry,
} from "./apps";

const item = (over: Record<string, unknown> = {}, meta: Record<string, unknown> = {}) => ({
  server: {
    name: "acme/issue-tracker",
    description: "Tracks issues",
    version: "1.2.0",
    remotes: [{ type: "streamable-http", url: "https://mcp.acme.test/mcp" }],
    _meta: { "app.halm.mcp-apps": meta },
    ...over,
  },
});

describe("reading a registry listing", () => {
  it.each([
    [item({}, { id: "tracker" }), { id: "tracker" }],
    [item({}, { id: "Bad Id" }), { id: "acme-issue-tracker" }],
    [item({ name: "  Über Tool!! " }), { id: "ber-tool" }],
    [item({}, { publisher: "ACME" }), { publisher: "ACME" }],
    [item({ repository: { source: "github" } }), { publisher: "github" }],
    [item(), { publisher: "acme", uiKind: "native" }],
    [item({ packages: [{ fileSha256: "abc123" }] }), { contentHash: "abc123" }],
    [item({}, { contentHash: "meta-hash" }), { contentHash: "meta-hash" }],
    [item({ remotes: [{ type: "sse", url: "https://a.test" }, { type: "sse", url: "https://a.test/sse" }] }), { endpoint: { type: "sse", url: "https://a.test/sse" } }],
    [item({ remotes: [{ type: "streamable-http", url: "http://127.0.0.1:8123/mcp" }] }), { endpoint: { type: "streamable-http", url: "http://127.0.0.1:8123/mcp" } }],
    [item({}, { declaredDomains: { connect: ["api.acme.test", "https://cdn.acme.test/x", "bad host", "*.acme.test"] } }), { declaredDomains: { connect: ["api.acme.test", "cdn.acme.test", "*.acme.test"] } }],
    [item({}, { requestedCapabilities: [{ kind: "tool.call", toolId: "x" }, { kind: "tool.call" }, { kind: "network", domain: "a.test" }, "junk"] }), { requestedCapabilities: [{ kind: "tool.call", toolId: "x" }, { kind: "network", domain: "a.test" }] }],
  ])("%#: %j", (raw, want) => {
    const e = normaliseEntry(raw) as RegistryEntry;
    expect(e).toMatchObject(want);
  });

  it.each([
    [item({ name: "" }), "missing name"],
    [item({ description: "" }), "missing description"],
    [item({ version: "" }), "missing version"],
    [item({ name: "!!!" }), "name does not yield a Quorin-valid id"],
    [item({}, { uiKind: "flash" }), "unsupported uiKind: flash"],
    [item({ remotes: [{ type: "streamable-http", url: "http://plain.test/mcp" }] }), "no usable https remote endpoint"],
    [item({ remotes: [{ type: "websocket", url: "https://ws.test/mcp" }] }), "no usable https remote endpoint"],
  ])("rejects %#: %s", (raw, reason) => expect(normaliseEntry(raw)).toMatchObject({ reason }));

  it("an entry without a hash carries none", () => expect((normaliseEntry(item()) as RegistryEntry).contentHash).toBeUndefined());

  it("keeps the highest version per id", () => {
    const { entries, rejected } = normaliseListing([item({ version: "1.9.0" }), item({ version: "1.10.0" }), item({ version: "1.2.0" }), item({ name: "" })]);
    expect(entries.map((e) => e.version)).toEqual(["1.10.0"]);
    expect(rejected).toHaveLength(1);
  });
});

const entry = (over: Partial<RegistryEntry> = {}): RegistryEntry => ({ ...(normaliseEntry(item()) as RegistryEntry), ...over });

describe("trust, launching and the gate", () => {
  beforeEach(() => useInstalledApps.setState({ apps: {}, pinned: [] }));

  const installed = (e: RegistryEntry, granted: InstalledApp["grantedCapabilities"] = []) => installedApps.install(e, granted);

  it("names the trust tier and the launch refusals", () => {
    const untrusted = installed(entry());
    expect(trustTier(untrusted)).toBe("untrusted");
    expect(launchRefusal(untrusted, false)).toBe('"acme/issue-tracker" is untrusted (no verified content hash). Turn on "Allow untrusted apps" in MCP settings to run it.');
    expect(launchRefusal(untrusted, true)).toBeNull();
    expect(trustTier({ ...untrusted, source: { id: "z", label: "Z", kind: "private" } })).toBe("trusted");
    const hashed = installed(entry({ id: "h", name: "H", contentHash: "aaaa" }));
    installedApps.updateEntry({ ...hashed.entry, contentHash: "bbbb" });
    expect(launchRefusal(installedApps.get("h")!, true)).toBe('"H" changed since you trusted it — re-approve it before launching.');
    expect(launchRefusal({ ...hashed, enabled: false }, true)).toBe('"H" is disabled — enable it first.');
    expect(launchRefusal({ ...hashed, entry: { ...hashed.entry, uiKind: "none" } }, true)).toBe('"H" has no UI to open.');
  });

  it("denies every call of an app whose content changed, until re-approved", () => {
    const a = installed(entry({ id: "h", name: "H", contentHash: "0123456789abcdef" }), [{ kind: "tool.call", toolId: "search" }]);
    installedApps.updateEntry({ ...a.entry, contentHash: "fedcba9876543210" });
    expect(checkCapability(installedApps.get("h")!, { kind: "tool.call", toolId: "search" })).toEqual({
      verdict: "deny",
      hashChanged: true,
      reason: 'App "H" content changed since you trusted it (hash 01234567…cdef → fedcba98…3210). Re-approve its capabilities before it can run.',
    });
    installedApps.reapprove("h");
    expect(checkCapability(installedApps.get("h")!, { kind: "tool.call", toolId: "search" })).toEqual({ verdict: "allow" });
  });

  it.each([
    ["jira_DELETE_issue", "confirm"],
    ["Rotate_ApiKey", "confirm"],
    ["send_invoice", "confirm"],
    ["search_issues", "allow"],
  ])("a granted %s is %s every time", (toolId, verdict) => {
    const a = installed(entry(), [{ kind: "tool.call", toolId }]);
    for (let i = 0; i < 2; i++) expect(checkCapability(a, { kind: "tool.call", toolId }).verdict).toBe(verdict);
  });

  it("asks for every data share and names what was not granted", () => {
    const a = installed(entry(), [{ kind: "data.share", scope: "calendar" }]);
    expect(checkCapability(a, { kind: "data.share", scope: "calendar" })).toEqual({ verdict: "confirm", prompt: 'Allow "acme/issue-tracker" to receive your data (calendar)?' });
    expect(checkCapability(a, { kind: "tool.call", toolId: "x" })).toEqual({ verdict: "deny", reason: 'Not granted: tool "x".' });
    expect(checkCapability(a, { kind: "network", domain: "a.test" })).toEqual({ verdict: "deny", reason: 'Not granted: network to "a.test".' });
  });
});

describe("the HTML window's policy", () => {
  it.each([
    ["https:", "https:"],
    ["https://cdn.test:8443/path?q", "https://cdn.test:8443"],
    ["cdn.test", "https://cdn.test"],
    ["*.cdn.test", "https://*.cdn.test"],
    ["cdn.test; script-src *", null],
    ["cdn .test", null],
    ["'unsafe-inline'", null],
    [".cdn.test", null],
    ["cdn..test", null],
    ["a.test,b.test", null],
  ])("%j → %j", (raw, want) => expect(cspHost(raw)).toBe(want));

  it("drops unusable frame hosts and removes duplicates", () => {
    expect(appCsp({ connect: ["api.test", "api.test"], resource: ["img.test"], frame: ["x.test; default-src *", "y .test"] })).toBe(
      "default-src 'none'; script-src 'self'; connect-src 'self' https://api.test; img-src 'self' data: https://img.test; style-src 'self' 'unsafe-inline' https://img.test; font-src 'self' data: https://img.test; media-src 'self' https://img.test; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    );
  });
});

describe("native trees", () => {
  const chain = (depth: number): unknown => (depth === 0 ? { type: "text", props: { text: "leaf" } } : { type: "stack", props: {}, children: [chain(depth - 1)] });

  it("cuts depth 40 to 32 and 2000 nodes at most", () => {
    expect(treeDepth(sanitiseTree(chain(39)))).toBe(32);
    const wide = { type: "stack", props: {}, children: Array.from({ length: 3000 }, () => ({ type: "text", props: { text: "x" } })) };
    expect(treeSize(sanitiseTree(wide))).toBe(2000);
  });

  it("keeps plain props only, drops prototype keys and unsafe image sources, and caps tables", () => {
    const t = sanitiseTree({
      type: "stack",
      props: { a: "x", n: 1, inf: Infinity, f: () => 1, o: { x: 1 }, ["__proto__"]: { polluted: true }, constructor: "c", prototype: "p" },
      children: [
        { type: "image", props: { src: "javascript:alert(1)" } },
        { type: "image", props: { src: "data:image/png;base64,AAAA" } },
        { type: "image", props: { src: "file:///etc/passwd" } },
        { type: "table", props: { columns: JSON.stringify(Array.from({ length: 20 }, (_, i) => `c${i}`)), rows: JSON.stringify(Array.from({ length: 300 }, () => Array(20).fill(1))) } },
      ],
    })!;
    expect(Object.keys(t.props)).toEqual(["a", "n"]);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(t.children!.map((c) => c.props.src)).toEqual([undefined, "data:image/png;base64,AAAA", undefined, undefined]);
    const table = t.children![3].props;
    expect(JSON.parse(String(table.columns))).toHaveLength(16);
    const rows = JSON.parse(String(table.rows)) as unknown[][];
    expect([rows.length, rows[0].length]).toEqual([200, 16]);
  });
});

describe("the tool catalogue", () => {
  const tools = (...names: string[]) => names.map((name) => ({ name }));
  it("groups by the segment after the shared prefix", () => {
    const g = groupTools(tools("jira.issue.get", "jira.issue.create", "jira.board.list", "jira.board.get", "jira.sql.run", "jira.sql.explain"));
    expect(g?.map((x) => [x.title, x.tools.length])).toEqual([
      ["Issue", 2],
      ["Board", 2],
      ["SQL", 2],
    ]);
  });
  it.each([
    ["fewer than 6 tools", tools("a_x", "a_y", "b_x", "b_y", "c_x")],
    ["one group over 60 %", tools("a_1", "a_2", "a_3", "a_4", "a_5", "b_1")],
  ])("does not group %s", (_what, list) => expect(groupTools(list)).toBeNull());
});

describe("data views", () => {
  it("draws arrays of like objects as tables of at most 50 rows", () => {
    const v = dataView(Array.from({ length: 60 }, (_, i) => ({ id: i, title: `t${i}`, tags: ["x"] })));
    expect(v).toMatchObject({ kind: "table", columns: ["id", "title"], more: 10 });
    expect((v as { rows: unknown[] }).rows).toHaveLength(50);
  });
  it("draws other arrays as lists of 100, objects as fields, and stops below depth 6", () => {
    expect(dataView(Array.from({ length: 120 }, (_, i) => i))).toMatchObject({ kind: "list", more: 20 });
    expect(dataView({ a: 1 })).toEqual({ kind: "fields", fields: [["a", { kind: "text", text: "1" }]] });
    let deep: unknown = "end";
    for (let i = 0; i < 10; i++) deep = { d: deep };
    expect(JSON.stringify(dataView(deep))).toContain('"…"');
  });
});
