// The agents canvas: the list of agents with the new-bot form, bot files and
// the hub; the active agent's chat (its own box — the prompt bar is not used
// here), permission row, corpus, run history and "Run now"; and the schedules.

import { useEffect, useImperativeHandle, useRef, useState } from "react";
import type { CanvasHandle, CanvasProps } from "../canvas/registry";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";
import { closeAgentChat, useWorkspaceStore } from "../store/workspaceStore";
import { downloadBotJson, hubAgentId, importSummary, pickAndImportBotJson } from "./bots";
import { AgentSettings } from "./AgentSettings";
import { CorpusPanel } from "./CorpusPanel";
import { takeAgentFocus, useAgentFocus } from "./focus";
import { attachAgentCorpus, ensureBotFolder, indexAgentCorpus, indexSummary } from "./corpus";
import { openInstallReview } from "./InstallReview";
import { isPinned, MAX_PINNED_AGENTS, pinAgent, unpinAgent, usePinnedAgents } from "./pins";
import { runNamedAgent } from "./runner";
import { removeForAgent } from "./schedules";
import { SchedulesPanel } from "./SchedulesPanel";
import { createAgentFromForm } from "./create";
import { removeAgent, useAgentStore, byName, type Agent, type CorpusMode } from "./store";
import { titleCase } from "./timing";
import { agentRowText } from "./tools";
import { planPublish, publishPlanned, zanuDeleteAgent, zanuListAgents, type PublishPlan, type ZanuManifest } from "./zanuAgents";
import "./agents.css";

const kib = (n: number) => (n < 1024 ? `${n} bytes` : `${(n / 1024).toFixed(1)} KiB`);

async function createBot(name: string, instructions: string, corpusMode: CorpusMode, folder: string): Promise<Agent | null> {
  const made = createAgentFromForm(name, instructions);
  if ("error" in made) {
    toast(made.error);
    return null;
  }
  const a = made.agent;
  toast(made.note, 4000);
  if (!isShell()) return a;
  try {
    await ensureBotFolder(a);
    if (corpusMode !== "none") {
      await attachAgentCorpus(a.id, { mode: corpusMode, source: folder.trim() });
      toast(indexSummary(await indexAgentCorpus(a.id)), 4000);
    }
  } catch (e) {
    toast(`"${a.name}" was created, but its corpus failed: ${errorText(e)}`, 6000, { important: true });
  }
  return a;
}

function NewAgentForm({ onCreated, focusSeq }: { onCreated: (id: string) => void; focusSeq: number }) {
  const [name, setName] = useState("");
  const nameRef = useRef<HTMLInputElement>(null);
  // opened on the form ("new agent"): bring it into view, ready to type
  useEffect(() => {
    if (!focusSeq || !nameRef.current) return;
    nameRef.current.scrollIntoView?.({ block: "nearest" });
    nameRef.current.focus();
  }, [focusSeq]);
  const [instructions, setInstructions] = useState("");
  const [corpus, setCorpus] = useState<CorpusMode>("none");
  const [folder, setFolder] = useState("");
  const ready = !!name.trim() && !!instructions.trim() && (corpus === "none" || !!folder.trim());
  return (
    <form
      className="agents-new"
      onSubmit={(e) => {
        e.preventDefault();
        if (!ready) return;
        if (byName(name)) return toast(`An agent named "${name.trim()}" already exists.`);
        void createBot(name.trim(), instructions.trim(), corpus, folder).then((a) => a && onCreated(a.id));
        setName("");
        setInstructions("");
        setFolder("");
        setCorpus("none");
      }}
    >
      <h3>New agent</h3>
      <input ref={nameRef} aria-label="Name" placeholder="name, e.g. mailer" value={name} onChange={(e) => setName(e.target.value)} />
      <textarea aria-label="Instructions" placeholder="What should it do? e.g. every morning at 7:30 email me a summary of my unread mail" value={instructions} onChange={(e) => setInstructions(e.target.value)} />
      <select aria-label="Corpus" value={corpus} onChange={(e) => setCorpus(e.target.value as CorpusMode)}>
        <option value="none">No corpus</option>
        <option value="linked">Ground it in a folder (linked)</option>
        <option value="owned">Ground it in a copy of a folder</option>
      </select>
      {corpus !== "none" && <input aria-label="Folder" placeholder="~/Documents/notes" value={folder} onChange={(e) => setFolder(e.target.value)} />}
      <button type="submit" disabled={!ready}>
        Create agent
      </button>
    </form>
  );
}

function HubBrowser() {
  const [rows, setRows] = useState<ZanuManifest[] | null>(null);
  const agents = useAgentStore((s) => s.agents);
  const browse = () =>
    zanuListAgents()
      .then(setRows)
      .catch((e) => toast(`Couldn't list hub agents: ${errorText(e)}`, 5000, { important: true }));
  // Only what this machine published is offered for removal: the hub id is derived from the local agent.
  const own = new Set(agents.map((a) => hubAgentId(a.name, a.id)));
  const unpublish = (m: ZanuManifest) =>
    zanuDeleteAgent(m.id)
      .then(() => {
        setRows((r) => r?.filter((x) => x.id !== m.id) ?? null);
        toast(`Removed ${m.display_name || m.id} from the hub.`, 4000);
      })
      .catch((e) => toast(`Couldn't remove it from the hub: ${errorText(e)}`, 6000, { important: true }));
  return (
    <section className="agents-hub" aria-label="Zanu Hub">
      <h3>Zanu Hub</h3>
      <button type="button" onClick={() => void browse()}>
        Browse hub agents
      </button>
      {rows && rows.length === 0 && <p className="agents-empty">No agents on the hub (or the hub is off or out of reach in this network mode).</p>}
      {rows && rows.length > 0 && (
        <ul>
          {rows.map((m) => (
            <li key={m.id}>
              {m.display_name || m.id}{" "}
              <button type="button" onClick={() => void openInstallReview(m.id)}>
                Review & install
              </button>
              {own.has(m.id) && (
                <button type="button" onClick={() => void unpublish(m)}>
                  Remove from hub
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function PublishConfirm({ plan, onClose }: { plan: PublishPlan; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const publish = async () => {
    setBusy(true);
    try {
      const o = await publishPlanned(plan);
      toast(o.bundleError ? `Published ${o.id}, but its bundle failed: ${o.bundleError}` : `Published ${o.id}${o.bundleBytes ? ` with its bundle (${kib(o.bundleBytes)})` : ""}.`, 6000);
      onClose();
    } catch (e) {
      toast(`Couldn't publish: ${errorText(e)}`, 6000, { important: true });
    } finally {
      setBusy(false);
    }
  };
  const tools = useAgentStore.getState().agents.find((a) => a.id === plan.agentId)?.toolGrants ?? [];
  return (
    <div className="agents-layer" role="dialog" aria-label="Publish agent">
      <div className="agents-layer-box">
        <h3>Publish “{plan.manifest.display_name}” to the Zanu Hub?</h3>
        <p>This leaves your machine:</p>
        <h4>Instructions</h4>
        <pre className="agents-row">{plan.manifest.prompt.system}</pre>
        <h4>Toolbox</h4>
        <p>{tools.length ? tools.join(", ") : "none"}</p>
        <h4>Bundle</h4>
        <p>{plan.bundle ? `${kib(plan.bundle.bundleBytes)} — ${plan.bundle.filesPacked} files, ${plan.bundle.corpusFiles} of them from the corpus` : "none (no corpus)"}</p>
        <div className="agents-actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" disabled={busy} onClick={() => void publish()}>
            {busy ? "Publishing…" : "Publish"}
          </button>
        </div>
      </div>
    </div>
  );
}

function AgentChat({ agent }: { agent: Agent }) {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const turns = [...agent.history].reverse().filter((r) => r.prompt);
  const send = (prompt: string) => {
    const p = prompt.trim();
    if (!p || busy) return;
    setText("");
    setBusy(true);
    void runNamedAgent({ agent, prompt: p }).finally(() => setBusy(false));
  };
  return (
    <section className="agents-chat" aria-label="Chat">
      <h3>Chat</h3>
      {agent.welcomeMessage && <p className="agents-welcome">{agent.welcomeMessage}</p>}
      <ol className="agents-turns">
        {turns.map((r) => (
          <li key={r.id}>
            <p className="agents-you">{r.prompt}</p>
            <p className="agents-reply" data-status={r.status}>
              {r.status === "running" ? "…" : r.result || r.error || r.status}
            </p>
          </li>
        ))}
      </ol>
      {!!agent.suggestedQuestions?.length && turns.length === 0 && (
        <div className="agents-suggested">
          {agent.suggestedQuestions.map((q) => (
            <button key={q} type="button" onClick={() => send(q)}>
              {q}
            </button>
          ))}
        </div>
      )}
      <form
        className="agents-inline"
        onSubmit={(e) => {
          e.preventDefault();
          send(text);
        }}
      >
        <input aria-label="Message" placeholder={`Message ${titleCase(agent.name)}…`} value={text} onChange={(e) => setText(e.target.value)} />
        <button type="submit" disabled={busy || !text.trim()}>
          {busy ? "Working…" : "Send"}
        </button>
      </form>
    </section>
  );
}

export default function AgentsCanvas({ handleRef }: CanvasProps) {
  const agents = useAgentStore((s) => s.agents);
  const chatId = useWorkspaceStore((s) => s.activeChatAgentId);
  usePinnedAgents((s) => s.ids);
  const [picked, setPicked] = useState<string | null>(null);
  const [publishing, setPublishing] = useState<PublishPlan | null>(null);
  // An agent picked in the list leaves the chat that was opened from outside;
  // opening a chat from outside (a chip, an action) shows that agent.
  useEffect(() => {
    if (chatId) setPicked(null);
  }, [chatId]);
  const pick = (id: string | null) => {
    closeAgentChat();
    setPicked(id);
  };
  // opened on one agent (just created, held in a rail): show it; opened on the form: focus it
  const focusSeq = useAgentFocus((s) => s.seq);
  const [formSeq, setFormSeq] = useState(0);
  useEffect(() => {
    const f = takeAgentFocus();
    if (f && "id" in f) pick(f.id);
    else if (f) setFormSeq((n) => n + 1);
  }, [focusSeq]);
  const activeId = picked ?? chatId;
  const active = agents.find((a) => a.id === activeId) ?? agents[0] ?? null;
  const handle: CanvasHandle = {
    getText: () => (active ? `${active.name}\n${active.instructions}` : ""),
    getJson: () => null,
    getSelection: () => null,
    hasSelection: () => false,
    setContent: () => undefined,
  };
  useImperativeHandle(handleRef, () => handle);

  const importFile = () =>
    pickAndImportBotJson()
      .then((r) => {
        if (!r) return;
        pick(r.agent.id);
        toast(importSummary(r), 6000);
      })
      .catch((e) => toast(errorText(e), 6000, { important: true }));
  const preparePublish = (a: Agent) =>
    planPublish(a.id)
      .then(setPublishing)
      .catch((e) => toast(errorText(e), 6000, { important: true }));
  const togglePin = (a: Agent) => {
    if (isPinned(a.id)) unpinAgent(a.id);
    else if (!pinAgent(a.id)) toast(`At most ${MAX_PINNED_AGENTS} agents can be pinned — unpin one first.`);
  };

  return (
    <div className="agents-canvas" data-testid="agents-canvas">
      <aside className="agents-list">
        <h2>Agents</h2>
        {agents.length === 0 && <p className="agents-empty">No agents yet — create one below.</p>}
        <ul>
          {agents.map((a) => (
            <li key={a.id}>
              <button className={a.id === active?.id ? "active" : ""} onClick={() => pick(a.id)} data-agent={a.name}>
                {titleCase(a.name)}
                {a.mode === "chat" ? <span className="agents-state"> · chat</span> : null}
                {a.state ? <span className="agents-state"> · {a.state}</span> : null}
              </button>
            </li>
          ))}
        </ul>
        <NewAgentForm onCreated={pick} focusSeq={formSeq} />
        <button type="button" onClick={() => void importFile()} disabled={!isShell()}>
          Import bot file…
        </button>
        <HubBrowser />
      </aside>
      <section className="agents-detail">
        {!active ? (
          <p className="agents-empty">Create an agent to give it standing instructions, a toolbox and a schedule.</p>
        ) : (
          <>
            <header>
              <h2>{titleCase(active.name)}</h2>
              <div className="agents-actions">
                <button
                  onClick={() =>
                    void runNamedAgent({ agent: active }).then((o) => toast(`${active.name}: ${o.run.status}${o.run.result ? ` — ${o.run.result.slice(0, 200)}` : ""}`))
                  }
                >
                  Run now
                </button>
                <button onClick={() => togglePin(active)}>{isPinned(active.id) ? "Unpin" : "Pin"}</button>
                <button onClick={() => void downloadBotJson(active.id).catch((e) => toast(errorText(e), 5000, { important: true }))}>Export bot file</button>
                <button onClick={() => void preparePublish(active)}>Publish to hub</button>
                <button
                  onClick={() => {
                    removeAgent(active.id);
                    removeForAgent(active.id);
                    unpinAgent(active.id);
                    pick(null);
                  }}
                >
                  Delete
                </button>
              </div>
            </header>
            <p className="agents-instructions">{active.instructions}</p>
            <AgentSettings key={active.id} agent={active} />
            {active.mode === "chat" && <AgentChat agent={active} />}
            <h3>Permissions</h3>
            <pre className="agents-row">{agentRowText(active)}</pre>
            <CorpusPanel agent={active} />
            <h3>History</h3>
            {active.history.length === 0 ? (
              <p className="agents-empty">No runs yet — press Run now.</p>
            ) : (
              <ol className="agents-history">
                {active.history.map((r) => (
                  <li key={r.id} data-status={r.status}>
                    <strong>{r.status}</strong> · {new Date(r.ts).toLocaleString()} · {r.result.slice(0, 300)}
                  </li>
                ))}
              </ol>
            )}
          </>
        )}
        <SchedulesPanel preferAgentId={active?.id} />
      </section>
      {publishing && <PublishConfirm plan={publishing} onClose={() => setPublishing(null)} />}
    </div>
  );
}
