import { describe, expect, it } from "vitest";
import type { BrowserTab } from "./model";
import { ago, looksLikeNavigation, manifestTabs, readRoute, renderManifest, stripFences } from "./router";

const tab = (id: string, url: string, title: string, privacy: "open" | "private" = "open"): BrowserTab => ({ id, url, title, privacy, engine: "native" });
const ctx = { tabIds: ["tab-docs", "tab-news"], historyUrls: ["https://docs.test/guide"], prompt: "go to the docs page" };

describe("the navigation router", () => {
  it.each([
    ["go to the docs page", true],
    ["switch to news", true],
    ["Take me to my mail", true],
    ["which tab has the invoice", true],
    ["summarise this page", false],
    ["openly speaking", false],
  ])("%j looks like navigation: %s", (p, want) => {
    expect(looksLikeNavigation(p)).toBe(want);
  });

  it.each([
    ['{"action":"switch","tabId":"tab-docs","reason":"r"}', { action: "switch", tabId: "tab-docs", reason: "r" }],
    ['```json\n{"action":"switch","tabId":"tab-news","reason":""}\n```', { action: "switch", tabId: "tab-news", reason: "" }],
    ['{"action":"switch","tabId":"tab-private","reason":"r"}', { action: "none", reason: "unknown tab" }],
    ['{"action":"open","url":"https://docs.test/guide","reason":"h"}', { action: "open", url: "https://docs.test/guide", newTab: true, reason: "h" }],
    ['{"action":"open","url":"https://docs.test/guide","newTab":false}', { action: "open", url: "https://docs.test/guide", newTab: false, reason: "" }],
    ['{"action":"open","url":"https://evil.test/","reason":"x"}', { action: "none", reason: "address not allowed" }],
    ['{"action":"open","url":"file:///etc/passwd"}', { action: "none", reason: "address not allowed" }],
    ['{"action":"jump"}', { action: "none", reason: "malformed action" }],
    ["[1,2]", { action: "none", reason: "malformed action" }],
    ["Sure! I'd switch to the docs tab.", { action: "none", reason: "the answer is not JSON" }],
    ['{"action":"none","reason":"not navigation"}', { action: "none", reason: "not navigation" }],
  ])("%s", (answer, want) => {
    expect(readRoute(answer, ctx)).toEqual(want);
  });

  it("opens an address the user typed in the prompt", () => {
    const c = { ...ctx, prompt: "open https://typed.test/page." };
    expect(readRoute('{"action":"open","url":"https://typed.test/page"}', c)).toMatchObject({ action: "open", url: "https://typed.test/page" });
  });

  it("strips fences with or without a language", () => {
    expect(stripFences("```\n{}\n```")).toBe("{}");
    expect(stripFences("  {} ")).toBe("{}");
  });

  it("renders the manifest without private tabs, with ages", () => {
    const now = Date.UTC(2026, 5, 10, 12);
    const tabs = manifestTabs(
      [tab("tab-docs", "https://docs.test/", "Docs"), tab("tab-secret", "https://bank.test/", "Bank", "private"), tab("tab-x", "https://x.test/", "")],
      { "tab-docs": "Guide   to\nthings " + "z".repeat(300) },
    );
    const text = renderManifest(
      tabs,
      [
        { tabId: "tab-docs", url: "https://docs.test/a", title: "A", visitedAt: now - 10_000 },
        { tabId: "tab-docs", url: "https://docs.test/b", title: "", visitedAt: now - 5 * 60_000 },
        { tabId: "tab-docs", url: "https://docs.test/c", title: "C", visitedAt: now - 3 * 3_600_000 },
        { tabId: "tab-docs", url: "https://docs.test/d", title: "D", visitedAt: now - 2 * 86_400_000 },
        { tabId: "tab-docs", url: "https://docs.test/e", title: "E", visitedAt: Date.UTC(2026, 0, 2) },
      ],
      now,
    );
    expect(text).not.toContain("Bank");
    expect(text.split("\n").slice(0, 9)).toEqual([
      "# Open tabs",
      "  - tabId: tab-docs",
      "    title: Docs",
      "    url: https://docs.test/",
      `    snippet: Guide to things ${"z".repeat(182)}`,
      "  - tabId: tab-x",
      "    title: https://x.test/",
      "    url: https://x.test/",
      "",
    ]);
    expect(text).toContain("# Recent history (newest first)\n  - title: A\n    url: https://docs.test/a\n    when: just now");
    for (const w of ["when: 5m ago", "title: https://docs.test/b", "when: 3h ago", "when: 2d ago", "when: 2026-01-02"]) expect(text).toContain(w);
    expect(renderManifest([], [], now)).toBe("# Open tabs\n  (none)\n\n# Recent history (newest first)\n  (none)");
    expect(ago(now + 5000, now)).toBe("just now");
  });
});
