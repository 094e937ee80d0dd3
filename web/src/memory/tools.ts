// The agent's tools over long-term memory (the shared folder) and agent memory
// (a private key-value store per named agent).

import { agentMemoryDelete, agentMemoryList, agentMemoryRead, agentMemoryWrite } from "../commands/journal";
import { errorText } from "../core/shell";
import { registerToolTable, type DispatchRuntime, type ToolEntry } from "../agent/tools";
import { isAgentMemoryKey, memoryNameError } from "./names";
import { appendLine, forget, forgetReceipt, listMemorySync, read, refresh } from "./store";

const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const obj = (properties: ToolEntry["def"]["inputSchema"]["properties"], required: string[] = []) => ({
  type: "object" as const,
  properties,
  ...(required.length ? { required } : {}),
});

const REMEMBER = "agent_tools_memory_remember_headed";
const RECALL = "agent_tools_memory_recall_headed";
const LIST = "agent_tools_memory_list_memory_headed";
const FORGET = "agent_tools_memory_forget_headed";
const SET = "agent_tools_agentmemory_set_headless";
const GET = "agent_tools_agentmemory_get_headless";
const KEYS = "agent_tools_agentmemory_list_headless";
const DELETE = "agent_tools_agentmemory_delete_headless";

export async function rememberTool(input: Record<string, unknown>): Promise<string> {
  const file = str(input.file)?.trim();
  const fact = str(input.fact);
  if (!file) return `(${REMEMBER}: missing \`file\`)`;
  if (fact === undefined || fact.trim() === "") return `(${REMEMBER}: missing \`fact\`)`;
  if (/[\r\n]/.test(fact)) return `(${REMEMBER}: \`fact\` must be one line — no newlines)`;
  const bad = memoryNameError(file);
  if (bad) return `(${REMEMBER}: invalid file name — ${bad})`;
  try {
    await appendLine(file, fact.trim());
  } catch (e) {
    return `(${REMEMBER}: ${errorText(e)})`;
  }
  const chars = [...fact.trim()];
  return `Saved to ${file}: "${chars.slice(0, 100).join("")}${chars.length > 100 ? "…" : ""}"`;
}

export async function recallTool(input: Record<string, unknown>): Promise<string> {
  const file = str(input.file)?.trim() ?? "";
  const bad = memoryNameError(file);
  if (bad) return `(${RECALL}: invalid file name — ${bad})`;
  try {
    await refresh();
    if (!listMemorySync().some((e) => e.name === file)) return `(no memory file named ${file})`;
    return await read(file);
  } catch (e) {
    return `(${RECALL}: ${errorText(e)})`;
  }
}

export async function listMemoryTool(): Promise<string> {
  try {
    await refresh();
  } catch (e) {
    return `(${LIST}: ${errorText(e)})`;
  }
  const rows = listMemorySync().map((e) => ({ name: e.name, preview: e.preview }));
  return rows.length === 0 ? "(no memory files yet)" : JSON.stringify(rows, null, 2);
}

export async function forgetTool(input: Record<string, unknown>): Promise<string> {
  const file = str(input.file)?.trim() ?? "";
  const bad = memoryNameError(file);
  if (bad) return `(${FORGET}: invalid file name — ${bad})`;
  const match = str(input.match);
  try {
    const r = await forget(file, match);
    const text = forgetReceipt(file, match, r);
    return r.refused ? `(${FORGET}: ${text})` : text;
  } catch (e) {
    return `(${FORGET}: ${errorText(e)})`;
  }
}

type AgentMemoryBody = (agentId: string, key: string, input: Record<string, unknown>) => Promise<string>;

/** The agent-memory tools share their refusals: an agent context and a valid key. */
function agentMemoryTool(tool: string, needsKey: boolean, body: AgentMemoryBody) {
  return async (input: Record<string, unknown>, rt: DispatchRuntime): Promise<string> => {
    const agentId = rt.agentId;
    if (!agentId) return `(${tool}: not invoked inside an agent context — refused. Agent memory is per-agent state.)`;
    const key = str(input.key) ?? "";
    if (needsKey && !isAgentMemoryKey(key)) {
      return tool === SET
        ? `(${tool}: invalid key — use a short slug: letters/digits/dot/dash/underscore)`
        : `(${tool}: invalid key)`;
    }
    try {
      return await body(agentId, key, input);
    } catch (e) {
      return `(${tool}: ${errorText(e)})`;
    }
  };
}

export const agentMemorySetTool = agentMemoryTool(SET, true, async (agentId, key, input) => {
  const value = str(input.value) ?? "";
  const evicted = await agentMemoryWrite(agentId, key, value);
  const note = evicted.length ? ` NOTE: memory cap reached — evicted oldest keys: ${evicted.join(", ")}.` : "";
  return `Saved "${key}" (${[...value].length} chars).${note}`;
});
export const agentMemoryGetTool = agentMemoryTool(GET, true, (agentId, key) => agentMemoryRead(agentId, key));
export const agentMemoryListTool = agentMemoryTool(KEYS, false, async (agentId) => {
  const rows = await agentMemoryList(agentId);
  return rows.length === 0 ? "(no keys)" : rows.map((r) => `${r.key} (${r.size}b)`).join("\n");
});
export const agentMemoryDeleteTool = agentMemoryTool(DELETE, true, async (agentId, key) => {
  await agentMemoryDelete(agentId, key);
  return `Deleted "${key}".`;
});

const FILE = { type: "string", description: 'A memory file name such as "people.md" (letters, digits, dash, underscore; ends ".md").' };
const KEY = { type: "string", description: "A short slug: letters, digits, dot, dash, underscore." };

export function memoryToolTable(): ToolEntry[] {
  return [
    {
      def: {
        name: REMEMBER,
        description: "Saves one fact as one line of a long-term memory file; MEMORY.md links the file from then on.",
        inputSchema: obj({ file: FILE, fact: { type: "string", description: "The fact, one line." } }, ["file", "fact"]),
        mode: "interactive",
      },
      dispatch: rememberTool,
    },
    {
      def: {
        name: RECALL,
        description: "Reads a long-term memory file named in the memory index.",
        inputSchema: obj({ file: FILE }, ["file"]),
        mode: "interactive",
      },
      dispatch: recallTool,
    },
    {
      def: {
        name: LIST,
        description: "Lists the long-term memory files with a preview of each.",
        inputSchema: obj({}),
        mode: "interactive",
      },
      dispatch: listMemoryTool,
    },
    {
      def: {
        name: FORGET,
        description: "Removes the lines of a memory file that contain `match` (case-insensitive), or the whole file without it.",
        inputSchema: obj({ file: FILE, match: { type: "string", description: "Text the lines to forget contain." } }, ["file"]),
        mode: "interactive",
      },
      dispatch: forgetTool,
    },
    {
      def: {
        name: SET,
        description: "Stores a value under a key in this agent's private memory, kept across runs.",
        inputSchema: obj({ key: KEY, value: { type: "string", description: "The value." } }, ["key", "value"]),
        mode: "autonomous",
      },
      dispatch: agentMemorySetTool,
    },
    {
      def: { name: GET, description: "Reads a key of this agent's memory.", inputSchema: obj({ key: KEY }, ["key"]), mode: "autonomous" },
      dispatch: agentMemoryGetTool,
    },
    {
      def: { name: KEYS, description: "Lists the keys of this agent's memory with their sizes.", inputSchema: obj({}), mode: "autonomous" },
      dispatch: agentMemoryListTool,
    },
    {
      def: { name: DELETE, description: "Deletes a key of this agent's memory.", inputSchema: obj({ key: KEY }, ["key"]), mode: "autonomous" },
      dispatch: agentMemoryDeleteTool,
    },
  ];
}

export const installMemoryTools = () => registerToolTable("memory", memoryToolTable);
