import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { freshWorkspace } from "../test/workspace";
import { useWorkspaceStore } from "../store/workspaceStore";
import TemplatePicker, { templateMarkdown } from "./TemplatePicker";
import { parseTemplate } from "./template";
import { BUILTIN_TEMPLATES } from "./builtins";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the template picker", () => {
  let host: HTMLDivElement;
  beforeEach(() => {
    freshWorkspace();
    host = document.createElement("div");
    document.body.append(host);
  });
  afterEach(() => host.remove());

  it("lists the built-ins and makes a document holding a template's sections", async () => {
    let closed = false;
    const root = createRoot(host);
    await act(async () => root.render(<TemplatePicker onClose={() => (closed = true)} />));
    const rows = [...host.querySelectorAll(".research-picker-list li")];
    expect(rows.map((r) => r.querySelector("strong")?.textContent)).toEqual(["Investment committee memo", "M&A target assessment", "Competitor profile", "Market sizing", "Architecture decision record"]);
    const adr = rows[4];
    await act(async () => (adr.querySelector("button") as HTMLButtonElement).click());
    expect(closed).toBe(true);
    const s = useWorkspaceStore.getState();
    const page = s.packs[s.currentPackId];
    expect(page.title).toBe("Architecture decision record");
    const headings = ((page.content as { content: Array<{ type: string; attrs?: { level: number }; content?: Array<{ text: string }> }> }).content ?? [])
      .filter((b) => b.type === "heading")
      .map((b) => `${b.attrs?.level} ${b.content?.[0]?.text}`);
    expect(headings).toEqual(["1 Architecture decision record", "2 Context", "2 Options considered", "2 Decision", "2 Consequences"]);
    act(() => root.unmount());
  });

  it("writes a template's headings in order with their descriptions", () => {
    expect(templateMarkdown(parseTemplate(BUILTIN_TEMPLATES["ic-memo"]))).toMatch(/^# Investment committee memo\n\n## Executive summary\n\nThe recommendation, the size of the bet/);
  });
});
