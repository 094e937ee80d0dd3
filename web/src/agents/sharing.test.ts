// Bot files through the save and open doors, knowledge documents within their
// limits, and opening an agent's chat.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";
import { useToast } from "../core/toast";
import { useWorkspaceStore } from "../store/workspaceStore";
import { downloadBotJson, importSummary, pickAndImportBotJson } from "./bots";
import { admitKnowledge, attachmentText, knowledgeFromAttachments, NOT_TEXT, NO_TEXT, OVER_AGENT, OVER_COUNT, OVER_TOTAL } from "./knowledge";
import { AGENT_GONE, openBotChat } from "./openBotChat";
import { agentById, byName, createAgent, knowledgeFor, useAgentStore } from "./store";
import { resetAgentStoreForTests } from "./store.test-support";

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");

describe("bot file doors", () => {
  let shell: ScriptedShell;
  let written: Record<string, unknown> | null;
  let picked: { path: string | null; content: string };
  beforeEach(() => {
    resetAgentStoreForTests();
    written = null;
    picked = { path: "/home/u/Downloads/tide-watcher.bot.json", content: "" };
    shell = installScriptedShell({
      "plugin:dialog|save": (a) => ((a.options as { defaultPath: string }).defaultPath === "tide-watcher.bot.json" ? "/home/u/tide-watcher.bot.json" : null),
      local_fs_write_file: (a) => ((written = a), null),
      local_fs_show_in_folder: () => null,
      "plugin:dialog|open": () => picked.path,
      local_fs_read_file: () => b64(picked.content),
    });
  });
  afterEach(() => shell.remove());

  it("a downloaded bot file, picked again, imports as a new agent without a toolbox or grants", async () => {
    const a = createAgent({ name: "Tide Watcher", instructions: "email me the tides every morning", mode: "chat", toolGrants: ["agent_tools_output_notify_both"], callable: true });
    expect(await downloadBotJson(a.id)).toBe("/home/u/tide-watcher.bot.json");
    expect([written!.uri, written!.encoding, written!.scopeRoots]).toEqual(["file:///home/u/tide-watcher.bot.json", "utf8", ["/home/u"]]);
    const text = String(written!.content);
    expect(text.split("\n")[1]).toBe('  "version": 1,');

    picked.content = text;
    const r = (await pickAndImportBotJson())!;
    expect(r.agent.id).not.toBe(a.id);
    const b = agentById(r.agent.id)!;
    expect([b.name, b.instructions, b.mode, b.callable, b.origin, b.toolGrants, b.grants]).toEqual(["Tide Watcher", a.instructions, "chat", true, "imported", [], []]);
    expect(importSummary(r)).toBe('Imported "Tide Watcher" — no toolbox yet: pick its tools on the Agents canvas');
  });

  it("a cancelled pick imports nothing; a file over 1 MiB is refused before it is parsed", async () => {
    picked.path = null;
    expect(await pickAndImportBotJson()).toBeNull();
    picked.path = "/tmp/big.bot.json";
    picked.content = `{"kind":"halm-bot","version":1,"name":"big","instructions":"${"x".repeat(1024 * 1024)}"}`;
    await expect(pickAndImportBotJson()).rejects.toThrow("importBotJson: file is over 1 MiB — refused unparsed");
    expect(useAgentStore.getState().agents).toEqual([]);
  });
});

describe("knowledge documents", () => {
  beforeEach(() => resetAgentStoreForTests());
  const MiB = 1024 * 1024;
  const doc = (name: string, bytes: number) => ({ name, text: "k".repeat(bytes) });

  it.each<[string, () => void, Array<{ name: string; text: string | null; reason?: string }>, string[], string[]]>([
    ["eight fit, the ninth is over the count", () => {}, Array.from({ length: 9 }, (_, i) => doc(`d${i}`, 10)), ["d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7"], ["d8 — " + OVER_COUNT]],
    ["one agent's 1 MiB", () => {}, [doc("a", MiB - 10), doc("b", 20), doc("c", 10)], ["a", "c"], ["b — " + OVER_AGENT]],
    [
      "the 4 MiB shared by every agent",
      () => {
        for (let i = 0; i < 4; i++) admitKnowledge(createAgent({ name: `o${i}`, instructions: "x" }).id, [doc(`o${i}`, MiB - 50)]);
      },
      [doc("small", 300), doc("tiny", 50)],
      ["tiny"],
      ["small — " + OVER_TOTAL],
    ],
    ["documents without text", () => {}, [{ name: "pic.png", text: null, reason: NOT_TEXT }, { name: "empty.md", text: "  \n" }], [], ["pic.png — " + NOT_TEXT, "empty.md — " + NO_TEXT]],
  ])("%s", (_n, arrange, docs, kept, skipped) => {
    arrange();
    const a = createAgent({ name: "reader", instructions: "x" });
    const r = admitKnowledge(a.id, docs);
    expect(r.kept.map((k) => k.name)).toEqual(kept);
    expect(r.skipped).toEqual(skipped);
    expect(knowledgeFor(a.id).map((k) => k.name)).toEqual(kept);
  });

  it("reads attached text files, names what it skipped, and says nothing without attachments", async () => {
    const a = createAgent({ name: "reader", instructions: "x" });
    const files = [
      { id: "f1", name: "tides.md", mime: "text/markdown" },
      { id: "f2", name: "photo.png", mime: "image/png" },
      { id: "f3", name: "gone.txt" },
    ];
    const read = async (f: { id: string }) => (f.id === "f1" ? new TextEncoder().encode("High tide 06:10") : Promise.reject(new Error("missing")));
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await knowledgeFromAttachments(a.id, files, read)).toBe(`, with 1 knowledge document (tides.md); skipped: photo.png — ${NOT_TEXT}; gone.txt — ${NO_TEXT}`);
    expect(knowledgeFor(a.id)).toEqual([{ name: "tides.md", text: "High tide 06:10" }]);
    expect(await knowledgeFromAttachments(a.id, undefined, read)).toBe("");
    expect(await attachmentText({ id: "x", name: "a.zip" }, read)).toEqual({ name: "a.zip", text: null, reason: NOT_TEXT });
    vi.restoreAllMocks();
  });
});

describe("openBotChat", () => {
  beforeEach(() => resetAgentStoreForTests());

  it("switches an autonomous agent to chat and opens its chat; a deleted one says so", () => {
    const a = createAgent({ name: "helper", instructions: "x", mode: "autonomous" });
    expect(openBotChat(a.id)).toBe(true);
    expect(byName("helper")?.mode).toBe("chat");
    expect(useWorkspaceStore.getState().activeChatAgentId).toBe(a.id);
    expect(useWorkspaceStore.getState().currentPackId).toBe("g-agent");
    expect(openBotChat("agent-gone")).toBe(false);
    expect(useToast.getState().message).toBe(AGENT_GONE);
  });
});
