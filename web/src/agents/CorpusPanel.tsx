// The active agent's corpus on the agents canvas: what is attached, attach
// (a linked folder or an owned copy), re-index, detach, and the context
// summaries pass with its progress.

import { useState } from "react";
import { enhanceAgentCorpusWithContext, type BlurbProgress } from "../ai/blurbs";
import { getZanuHubConfig } from "../ai/hub";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";
import { attachAgentCorpus, describeCorpus, detachAgentCorpus, indexAgentCorpus, indexSummary } from "./corpus";
import type { Agent } from "./store";

export const BLURBS_NEED_HUB = "Context summaries need a Zanu Hub (Settings → AI Models).";

export function progressText(p: BlurbProgress): string {
  return `${p.processed} of ${p.total} chunks${p.skipped ? ` (${p.skipped} already summarised)` : ""}${p.failed ? `, ${p.failed} failed` : ""}`;
}

export function CorpusPanel({ agent }: { agent: Agent }) {
  const [mode, setMode] = useState<"linked" | "owned">("linked");
  const [folder, setFolder] = useState("");
  const [busy, setBusy] = useState<string | null>(null);
  const [skipped, setSkipped] = useState<string[]>([]);
  const [progress, setProgress] = useState<BlurbProgress | null>(null);
  const [errors, setErrors] = useState<string[]>([]);
  const c = agent.corpus;
  const attached = !!c && c.mode !== "none";

  const run = async (label: string, work: () => Promise<void>) => {
    setBusy(label);
    try {
      await work();
    } catch (e) {
      toast(`${label} failed: ${errorText(e)}`, 5000, { important: true });
    } finally {
      setBusy(null);
    }
  };
  const index = () =>
    run("Indexing", async () => {
      const r = await indexAgentCorpus(agent.id);
      setSkipped(r.skipped);
      toast(indexSummary(r), 4000);
    });
  const attach = () =>
    run("Attaching", async () => {
      await attachAgentCorpus(agent.id, { mode, source: folder.trim() });
      setFolder("");
      const r = await indexAgentCorpus(agent.id);
      setSkipped(r.skipped);
      toast(indexSummary(r), 4000);
    });
  const blurbs = () =>
    run("Context summaries", async () => {
      const hub = getZanuHubConfig();
      if (!hub) throw new Error(BLURBS_NEED_HUB);
      setErrors([]);
      const out = await enhanceAgentCorpusWithContext(agent.id, hub, setProgress);
      setProgress(out);
      setErrors(out.errors);
    });

  return (
    <section className="agents-corpus" aria-label="Corpus">
      <h3>Corpus</h3>
      <p>
        {describeCorpus(agent)}
        {attached && (
          <span className="agents-empty">
            {" "}
            · {c.chunkCount ?? 0} chunks{c.lastIndexedAt ? ` · indexed ${new Date(c.lastIndexedAt).toLocaleString()}` : " · not indexed yet"}
          </span>
        )}
      </p>
      {!isShell() ? (
        <p className="agents-empty">A corpus needs the Halm desktop app.</p>
      ) : attached ? (
        <div className="agents-actions">
          <button type="button" disabled={!!busy} onClick={() => void index()}>
            {busy === "Indexing" ? "Indexing…" : "Re-index"}
          </button>
          <button type="button" disabled={!!busy || !c.chunkCount} onClick={() => void blurbs()}>
            {busy === "Context summaries" ? "Summarising…" : "Add context summaries"}
          </button>
          <button type="button" disabled={!!busy} onClick={() => void run("Detaching", async () => void (await detachAgentCorpus(agent.id)))}>
            Detach
          </button>
        </div>
      ) : (
        <form
          className="agents-inline"
          onSubmit={(e) => {
            e.preventDefault();
            void attach();
          }}
        >
          <select aria-label="Corpus mode" value={mode} onChange={(e) => setMode(e.target.value as "linked" | "owned")}>
            <option value="linked">Linked folder</option>
            <option value="owned">Copy into the bot folder</option>
          </select>
          <input aria-label="Corpus folder" placeholder="~/Documents/notes" value={folder} onChange={(e) => setFolder(e.target.value)} />
          <button type="submit" disabled={!!busy || !folder.trim()}>
            {busy === "Attaching" ? "Attaching…" : "Attach"}
          </button>
        </form>
      )}
      {progress && <p className="agents-progress">Context summaries: {progressText(progress)}</p>}
      {[...skipped, ...errors].length > 0 && (
        <ul className="agents-skipped">
          {[...skipped, ...errors].map((s) => (
            <li key={s}>{s}</li>
          ))}
        </ul>
      )}
    </section>
  );
}
