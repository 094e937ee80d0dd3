import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { EffectLedger, MemoryLeaseStore, MirrorRunStore, openRun } from "../../agent";
import { setLeaseStore } from "../../agent/leases.test-support";
import { setRunStore } from "../../agent/runStore.test-support";
import { freshWorkspace } from "../../test/workspace";
import { docPage, fakeRun, mdDoc, pageMd, stored } from "../../test/docTools";
import { addPack, commitPack } from "../../store/workspaceStore";
import type { ToolEntry } from "../../canvas/tools";
import { registerDocTools, resetDocToolEnv, setDocToolEnv, type ContextFile } from ".";
import { dispatchTool, recheckStaged, registerToolTable, resetToolRegistry, setConsentAsker, stageTarget, type ConsentRequest } from "../../agent/tools";
import { HOME_ID } from "../../store/schema";
import { useWorkspaceStore } from "../../store/workspaceStore";
import "./runtime";
import { _forgetRunHosts } from "./runtime.test-support";
import { onLandingCommitted } from "../../agent/landing";
import { resolveHistory, setLedgerSource, type Landing } from "../../shell/undo";
import { _resetUndoForTests } from "../../shell/undo.test-support";

function gathered(): Map<string, ToolEntry> {
  const tables: Array<() => ToolEntry[]> = [];
  registerDocTools((_surface, table) => tables.push(table));
  return new Map(tables.flatMap((t) => t()).map((e) => [e.def.name, e]));
}

describe("the document tool tables", () => {
  it("offer each tool once under its exact name", () => {
    const names = [...gathered().keys()].sort();
    expect(names).toEqual(
      [
        "agent_tools_doc_list_documents_both", "agent_tools_doc_read_full_document_both", "agent_tools_doc_get_document_outline_both", "agent_tools_doc_get_document_section_both",
        "agent_tools_doc_search_doc_both", "agent_tools_doc_list_images_both", "agent_tools_doc_list_files_both", "agent_tools_doc_read_file_both",
        "agent_tools_doc_list_context_files_both", "agent_tools_doc_read_context_file_both", "agent_tools_doc_write_context_file_both",
        "agent_tools_canvas_context_doc_get_outline_both", "agent_tools_canvas_context_doc_get_section_both",
        "agent_tools_doc_edit_document_both", "agent_tools_doc_write", "agent_tools_doc_append_headless", "agent_tools_pack_create_headless",
        "agent_tools_mutate_append_to_doc_both", "agent_tools_mutate_insert_table_both", "agent_tools_mutate_embed_artifact_both", "agent_tools_mutate_delete_document_both",
        "agent_tools_canvas_context_doc_template_list_both", "agent_tools_canvas_context_doc_template_describe_both", "agent_tools_canvas_context_doc_apply_template_both",
        "agent_tools_canvas_context_doc_check_template_both", "agent_tools_canvas_context_doc_generate_image_headed", "agent_tools_canvas_context_doc_embed_control_both",
      ].sort(),
    );
  });

  it("declare every required argument among their properties", () => {
    for (const e of gathered().values()) for (const r of e.def.inputSchema.required ?? []) expect(Object.keys(e.def.inputSchema.properties)).toContain(r);
  });
});

describe("a run's document host across calls", () => {
  beforeEach(() => {
    freshWorkspace();
    resetDocToolEnv();
    _forgetRunHosts();
  });

  it("keeps the run's reads and binding between calls, so a write follows the read it is based on", async () => {
    const id = docPage("Plan", "# Plan\n\nold line");
    const runtime = { runId: "r1", binding: { pageId: id, boundBy: "prompt" } };
    const call = (name: string, input: Record<string, unknown>) => gathered().get(name)!.dispatch(input, runtime as never);
    await call("agent_tools_doc_read_full_document_both", { doc_id: id });
    commitPack(id, mdDoc("# Plan\n\nold line\n\nthe user typed"), "user-edit");
    expect(await call("agent_tools_doc_edit_document_both", { doc_id: id, old_string: "old line", new_string: "new line" })).toMatch(/^The page changed since you read it/);
    await call("agent_tools_doc_get_document_outline_both", { doc_id: id });
    expect(await call("agent_tools_doc_edit_document_both", { doc_id: id, old_string: "old line", new_string: "new line" })).toBe('applied 1 edit(s) to "Plan"');
    expect(await call("agent_tools_doc_write", { op: "append", markdown: "tail" })).toBe('landed (append): 1 block(s) at the end of "Plan" — read-back: 4 blocks (was 3)');
    expect(pageMd(id)).toBe("# Plan\n\nnew line\n\nthe user typed\n\ntail");
    const created = await call("agent_tools_pack_create_headless", { title: "Second", markdown: "x", navigate: false });
    expect(created).toMatch(/^Created doc "Second"/);
    expect(await call("agent_tools_doc_write", { op: "append", markdown: "more" })).toMatch(/^landed \(append\): 1 block\(s\) at the end of "Second"/);
    // The loop moving the run's binding moves the writer with it.
    const third = docPage("Third", "t");
    runtime.binding = { pageId: third, boundBy: "navigate" };
    expect(await call("agent_tools_doc_write", { op: "append", markdown: "here" })).toMatch(/^landed \(append\): 1 block\(s\) at the end of "Third"/);
  });
});

describe("a journaled run", () => {
  afterEach(() => {
    setLeaseStore(null);
    setRunStore(null);
  });

  it("writes with the effect ledger's identity: the new blocks carry the run's stamp", async () => {
    freshWorkspace();
    resetDocToolEnv();
    _forgetRunHosts();
    setLeaseStore(new MemoryLeaseStore());
    setRunStore(new MirrorRunStore());
    const id = docPage("Plan", "kept");
    await openRun("j1", { pageId: id });
    const runtime = { runId: "j1", binding: { pageId: id }, effects: new EffectLedger("j1") };
    const call = (name: string, input: Record<string, unknown>) => gathered().get(name)!.dispatch(input, runtime as never);
    await call("agent_tools_doc_read_full_document_both", { doc_id: id });
    expect(await call("agent_tools_doc_write", { op: "append", markdown: "added" })).toBe('landed (append): 1 block(s) at the end of "Plan" — read-back: 2 blocks (was 1)');
    const blocks = stored(id)!.content!;
    expect(blocks[0].attrs?.dataEffect ?? null).toBeNull();
    expect(blocks[1].attrs?.dataEffect).toMatchObject({ o: "j1" });
  });
});

describe("the structural operations", () => {
  let id: string;
  beforeEach(() => {
    freshWorkspace();
    resetDocToolEnv();
    id = docPage("Budget", "# Budget\n\n## Costs\n\nrent");
  });
  const call = (name: string, input: Record<string, unknown>) => gathered().get(name)!.dispatch(input, { doc: fakeRun().host } as never);

  it("append Markdown by title into a section, and refuse an unknown page", async () => {
    expect(await call("agent_tools_mutate_append_to_doc_both", { doc: "budget", markdown: "food", section: "Costs" })).toBe(`appended 1 block(s) to doc ${id} in section "Costs" (end)`);
    expect(pageMd(id)).toBe("# Budget\n\n## Costs\n\nrent\n\nfood");
    expect(await call("agent_tools_mutate_append_to_doc_both", { doc: "Nope", markdown: "x" })).toBe(`(no page matches doc="Nope" — use a page id, exact title, 'first', 'last', or 'current')`);
  });

  it("insert a table and embed an artifact", async () => {
    expect(await call("agent_tools_mutate_insert_table_both", { doc: id, headers: ["Item", "Cost"], rows: [["rent", "900"]], section: "Costs" })).toBe(
      `inserted table (2 cols × 1 rows) to doc ${id} in section "Costs" (end)`,
    );
    const art = addPack("artifact", undefined, undefined, "Chart");
    commitPack(art, { html: "<svg/>" }, "user-edit");
    expect(await call("agent_tools_mutate_embed_artifact_both", { doc: id, artifact_ref: art, width_pct: 55.4 })).toBe(`embedded artifact "Chart" (${art}) in doc ${id}`);
    expect(stored(id)!.content!.map((b) => b.type)).toEqual(["heading", "heading", "paragraph", "table", "artifactEmbed"]);
    expect(stored(id)!.content![4].attrs).toMatchObject({ packRef: art, widthPct: 55 });
  });
});

describe("through the agent tool registry", () => {
  let asked: ConsentRequest[];
  let approve: boolean;
  let id: string;
  beforeEach(() => {
    freshWorkspace();
    resetDocToolEnv();
    _forgetRunHosts();
    resetToolRegistry();
    registerDocTools(registerToolTable);
    asked = [];
    approve = true;
    setConsentAsker(async (req) => (asked.push(req), approve ? req.dispatch(req.args) : "(you said no — nothing was changed)"));
    id = docPage("Old", "bye");
  });
  const pages = () => useWorkspaceStore.getState().packs;
  const interactive = { context: "interactive" as const };

  it("answers the delete's own refusals before any card, and deletes only from the card's answer", async () => {
    expect(await dispatchTool("agent_tools_mutate_delete_document_both", { doc: HOME_ID }, "interactive", interactive)).toBe(
      "(refusing to delete the Home document — it is the always-available landing)",
    );
    expect(asked).toEqual([]);
    approve = false;
    expect(await dispatchTool("agent_tools_mutate_delete_document_both", { doc: "Old" }, "interactive", interactive)).toBe("(you said no — nothing was changed)");
    expect(pages()[id]).toBeDefined();
    approve = true;
    expect(await dispatchTool("agent_tools_mutate_delete_document_both", { doc: "Old" }, "interactive", interactive)).toBe(`deleted document "Old" (${id})`);
    expect(asked).toHaveLength(2);
    expect(asked[1].tool.description).toContain("“Old”");
    expect(pages()[id]).toBeUndefined();
  });

  it("tells the undo ledger, so undoing the last write puts the deleted page back", async () => {
    const heard: Landing[] = [];
    const off = onLandingCommitted((l) => void heard.push({ wsId: l.wsId, pageId: l.pageId, kind: l.kind, label: l.label ?? "", at: l.at }));
    setLedgerSource(() => heard);
    try {
      expect(await dispatchTool("agent_tools_mutate_delete_document_both", { doc: "Old" }, "interactive", interactive)).toBe(`deleted document "Old" (${id})`);
      expect(heard.map((l) => [l.kind, l.pageId, l.label])).toEqual([["delete", id, "Old"]]);
      expect(resolveHistory({ op: "undo", aim: "last-write" }).kind).toBe("acted");
      expect(pages()[id]?.title).toBe("Old");
    } finally {
      off();
      _resetUndoForTests();
    }
  });

  it("is not run by a background run at all", async () => {
    expect(await dispatchTool("agent_tools_mutate_delete_document_both", { doc: id }, "autonomous", { context: "autonomous", runId: "bg-1" })).toBe(
      '(tool "agent_tools_mutate_delete_document_both" is not available in autonomous context — it is interactive-only)',
    );
    expect(pages()[id]).toBeDefined();
  });

  it("freezes the delete's page for an approval and refuses it when the page changed meanwhile", async () => {
    const name = "agent_tools_mutate_delete_document_both";
    const staged = await stageTarget(name, { doc: "Old" }, {});
    if ("refused" in staged) throw new Error(staged.refused);
    expect(staged.staged?.summary).toBe("the whole document on “Old”");
    expect(await recheckStaged(name, "delete", staged.staged, { doc: "Old" }, {})).toEqual({ input: { doc: id } });
    commitPack(id, mdDoc("the user kept writing"), "user-edit");
    expect(await recheckStaged(name, "delete", staged.staged, { doc: "Old" }, {})).toEqual({ refused: "(refused: “Old” changed while I was waiting for your answer, so nothing was deleted)" });
    expect(await stageTarget(name, { doc: "Nope" }, {})).toMatchObject({ refused: expect.stringMatching(/^\(I could not pin down which page "Nope" means/) });
  });

  it("shows a global context file's text on the card before saving it", async () => {
    let global: ContextFile[] = [];
    setDocToolEnv({ contextFiles: (tier) => (tier === "global" ? global : []), saveContextFiles: (tier, list) => void (tier === "global" && (global = list)) });
    const out = await dispatchTool("agent_tools_doc_write_context_file_both", { name: "house rules", content: "Reply in French.", scope: "global" }, "interactive", interactive);
    expect(out).toBe('Saved global context file "house-rules.md" (16 chars).');
    expect(asked[0].tool.description).toContain("Reply in French.");
    expect(global).toEqual([{ name: "house-rules.md", content: "Reply in French." }]);
    expect(await dispatchTool("agent_tools_doc_write_context_file_both", { name: "x", content: "y", scope: "workspace" }, "interactive", interactive)).toBe('Saved context file "x.md" for this project (1 chars).');
    expect(asked).toHaveLength(1);
  });
});
