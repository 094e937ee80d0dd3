// The corpus tools against the real core: a folder's text files are indexed
// under the agent's prefix, found by a query and listed; an agent whose id is
// a LIKE-prefix of another's never sees the other's files.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { agentIndexCorpus } from "../commands/agent";
import { agentToolTable, AGENT_TOOL_NAMES as T } from "./tools";
import { createAgent, recordCorpusIndex, setCorpus, resetAgentStoreForTests } from "./store";

describe("corpus tools through the real core", () => {
  let shell: ConsoleShell;
  beforeAll(async () => {
    shell = await installConsoleShell();
  }, 30000);
  afterAll(async () => shell?.remove());

  const tool = (name: string, input: Record<string, unknown>, agentId: string) => agentToolTable().find((t) => t.def.name === name)!.dispatch(input, { agentId, context: "autonomous" });

  it("indexes, queries and lists one agent's files only", async () => {
    resetAgentStoreForTests();
    const folder = join(shell.dataDir, "corpus-a");
    mkdirSync(join(folder, "sub"), { recursive: true });
    writeFileSync(join(folder, "lighthouse.md"), "# Lighthouse\nThe keeper lit the lamp at dusk on Skerry Island.\n");
    writeFileSync(join(folder, "sub", "tides.txt"), "Spring tides at the harbour reach four metres.\n");
    const other = join(shell.dataDir, "corpus-b");
    mkdirSync(other, { recursive: true });
    writeFileSync(join(other, "secret.md"), "Another agent's private plans for Skerry Island.\n");

    const a = createAgent({ name: "keeper", instructions: "answer from my files", toolGrants: [] });
    const b = createAgent({ name: "other", instructions: "x", toolGrants: [] });
    for (const [agent, dir] of [[a, folder], [b, other]] as const) {
      setCorpus(agent.id, { mode: "linked", source: dir });
      const stats = await agentIndexCorpus(agent.id, dir);
      recordCorpusIndex(agent.id, stats.chunks_written);
    }

    const listed = String(await tool(T.files, {}, a.id));
    expect(listed).toBe(`Corpus: ${folder}\n\nFiles indexed (2):\n- lighthouse.md\n- sub/tides.txt`);
    const found = String(await tool(T.query, { query: "keeper lamp dusk" }, a.id));
    expect(found).toMatch(/^Found \d+ relevant chunks:\n\n### lighthouse\.md\n/);
    expect(found).not.toContain("private plans");
    expect(String(await tool(T.query, { query: "Skerry" }, b.id))).toContain("### secret.md");
    expect(await tool(T.query, { query: "x" }, "agent-nobody")).toBe(`${T.query}: agent not found.`);
  }, 60000);
});
