// The agent activity centre: what runs are doing and what they ask, newest
// at the bottom; the consent card on top while a request waits.

import { useEffect, useReducer, type ComponentType } from "react";
import { ConsentCard } from "./ConsentCard";
import { LayoutView } from "./LayoutView";
import type { InsightLayout } from "./outputTools";
import {
  clearHistory,
  dismiss,
  removeEvent,
  resolveGate,
  setExpanded,
  setSilentMode,
  useAgentActivityCenter,
  type AgentEvent,
} from "./store";
import "./activity.css";

type MarkdownView = ComponentType<{ text: string }>;
let markdownView: MarkdownView | null = null;
let markdownLoading: Promise<MarkdownView> | null = null;
function loadMarkdownView(): Promise<MarkdownView> {
  return (markdownLoading ??= import("./AgentMarkdownView").then((m) => (markdownView = m.AgentMarkdownView)));
}
// The renderer stays out of the start-up chunk and loads once the page has
// started, so the centre has it by the time there is text to show.
setTimeout(() => void loadMarkdownView().catch(() => (markdownLoading = null)), 1000);

/** Model-written Markdown: raw HTML stays text, links are plain anchors (plain text until the renderer has loaded). */
export function AgentMarkdown({ text }: { text: string }) {
  const [, loaded] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (!markdownView) void loadMarkdownView().then(loaded, () => (markdownLoading = null));
  }, []);
  const View = markdownView;
  return View ? <View text={text} /> : <div className="agent-md">{text}</div>;
}

function clip(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length > max ? `${chars.slice(0, max).join("")}…` : text;
}

function ToolRow({ e }: { e: Extract<AgentEvent, { kind: "tool" }> }) {
  const state = e.result === undefined ? "running" : e.ok ? "ok" : "refused";
  return (
    <details className={`activity-tool ${state}`} data-tool={e.name}>
      <summary>
        <span className="activity-tool-state" aria-hidden>
          {state === "running" ? "◐" : state === "ok" ? "✓" : "⊘"}
        </span>
        <code>{e.name.replace(/^agent_tools_/, "")}</code>
        {e.isMcp && <span className="activity-tag">MCP</span>}
        {e.tookMs !== undefined && <span className="muted">{e.tookMs} ms</span>}
      </summary>
      <pre className="activity-args">{clip(JSON.stringify(e.args ?? {}, null, 2), 2000)}</pre>
      {e.result !== undefined && <pre className="activity-result">{clip(e.result, 2000)}</pre>}
    </details>
  );
}

function EventRow({ e, canAct }: { e: AgentEvent; canAct: boolean }) {
  switch (e.kind) {
    case "user":
      return (
        <div className="activity-user">
          <span className="muted">You</span> {e.text}
        </div>
      );
    case "text":
      return <AgentMarkdown text={e.text} />;
    case "tool":
      return <ToolRow e={e} />;
    case "iteration":
      return (
        <div className="activity-round muted">
          {/* The loop counts rounds from 0; people count them from 1. */}
          Round {e.index + 1}/{e.max}
          {e.retry ? ` — retry ${e.retry.attempt}: ${e.retry.reason}` : ""}
        </div>
      );
    case "notice":
      return <div className="activity-notice">{e.text}</div>;
    case "agent_tools_output_notify_both":
      return (
        <article className="activity-notification" data-agent={e.agentName}>
          <header>
            <span className="agent-glyph" style={{ background: e.color }} aria-hidden>
              {e.glyph}
            </span>
            <span className="agent-name">{e.agentName}</span>
            <strong className="notification-title">{e.title}</strong>
            <button type="button" className="icon" aria-label="Remove notification" onClick={() => removeEvent(e.id)}>
              ×
            </button>
          </header>
          {e.preview && <p className="muted">{e.preview}</p>}
          <AgentMarkdown text={e.body} />
        </article>
      );
    case "layout": {
      const layout = e.payload as InsightLayout;
      return (
        <article className="activity-layout">
          <header>
            <span className="agent-glyph" style={{ background: layout.color }} aria-hidden>
              {layout.glyph}
            </span>
            <span className="agent-name">{layout.agentName}</span>
            <button type="button" className="icon" aria-label="Remove layout" onClick={() => removeEvent(e.id)}>
              ×
            </button>
          </header>
          <LayoutView layout={layout} />
        </article>
      );
    }
    case "gate":
      return (
        <article className={`activity-gate ${e.resolved ?? "open"}`}>
          <strong>Needs your approval</strong>
          <p>{e.summary}</p>
          <p className="muted">Expires {new Date(e.expiresAt).toLocaleString()}</p>
          {e.resolved ? (
            <p>{e.resolved === "approved" ? "Approved" : "Denied"}</p>
          ) : canAct && e.onApprove && e.onDeny ? (
            <div className="consent-actions">
              <button
                type="button"
                className="primary"
                onClick={() => {
                  resolveGate(e.gateId, "approved");
                  e.onApprove?.();
                }}
              >
                Approve
              </button>
              <button
                type="button"
                onClick={() => {
                  resolveGate(e.gateId, "denied");
                  e.onDeny?.();
                }}
              >
                Deny
              </button>
            </div>
          ) : (
            <p className="muted">Answer it in the main window.</p>
          )}
        </article>
      );
  }
}

export interface ActivityCenterProps {
  /** Shown as the whole window (the pop-out). */
  fullWindow?: boolean;
  onPopOut?: () => void;
}

export function ActivityCenter({ fullWindow, onPopOut }: ActivityCenterProps) {
  const events = useAgentActivityCenter((s) => s.agentEvents);
  const running = useAgentActivityCenter((s) => s.agentRunning);
  const expanded = useAgentActivityCenter((s) => s.expanded);
  const silent = useAgentActivityCenter((s) => s.silentMode);
  const history = useAgentActivityCenter((s) => s.history);
  const progress = useAgentActivityCenter((s) => s.toolArgProgress);
  const waitingOnModel = useAgentActivityCenter((s) => s.roundInFlight !== null);
  const shown = fullWindow || expanded ? events : events.slice(-6);
  return (
    <section className={`activity-center${fullWindow ? " full" : ""}${expanded ? " expanded" : ""}`} aria-label="Agent activity">
      <header className="activity-head">
        <strong>Agent activity</strong>
        {running && (
          <span className="activity-running" aria-live="polite">
            ● working
          </span>
        )}
        <span className="spacer" />
        <label className="activity-silent" title="Keep the centre closed until you open it">
          <input type="checkbox" checked={silent} onChange={(e) => setSilentMode(e.target.checked)} /> Quiet
        </label>
        {!fullWindow && (
          <button type="button" className="icon" aria-label={expanded ? "Collapse" : "Expand"} onClick={() => setExpanded(!expanded)}>
            {expanded ? "▾" : "▴"}
          </button>
        )}
        {onPopOut && (
          <button type="button" className="icon" aria-label="Pop out" title="Open in its own window" onClick={onPopOut}>
            ↗
          </button>
        )}
        {!fullWindow && (
          <button type="button" className="icon" aria-label="Close" onClick={dismiss}>
            ×
          </button>
        )}
      </header>
      <ConsentCard keys={!fullWindow} />
      <div className="activity-events" aria-live="polite">
        {shown.length === 0 && <p className="muted">No agent activity yet.</p>}
        {shown.map((e) => (
          <div key={e.id} className={`activity-event kind-${e.kind}`} data-kind={e.kind}>
            <EventRow e={e} canAct={!fullWindow} />
          </div>
        ))}
        {waitingOnModel && running && !progress && <div className="activity-progress muted">Waiting for the model…</div>}
        {progress && running && (
          <div className="activity-progress muted">
            Writing {progress.name.replace(/^agent_tools_/, "")}… {progress.bytes} bytes
          </div>
        )}
      </div>
      {(fullWindow || expanded) && history.length > 0 && (
        <details className="activity-history">
          <summary>
            Answered requests ({history.length})
            <button type="button" className="link" onClick={clearHistory}>
              Clear
            </button>
          </summary>
          <ul>
            {history.map((h) => (
              <li key={h.id} className={h.ok ? "ok" : "refused"}>
                <code>{h.toolName}</code> — {clip(h.result, 200)}
              </li>
            ))}
          </ul>
        </details>
      )}
    </section>
  );
}
