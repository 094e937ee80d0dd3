// The left panel's Tools view: the canvas's actions, its AI tools by group,
// Convert (Translate) and the agents tagged with this canvas.

import { useState } from "react";
import { guideFor, type CanvasAiTool } from "../canvas/guide";
import { setPrompt, surfaceName } from "./HeaderParts";
import { setLayers } from "./layers";
import { useSeams } from "./seams";
import { BUILT_IN_AGENTS, noAgentsText, TRANSLATE_LANGUAGES, translatePrompt } from "./toolsView";

function ToolButton({ tool, grid }: { tool: CanvasAiTool; grid: boolean }) {
  return (
    <button type="button" className={grid ? "tool-tile" : "tool-row"} title={tool.label} onClick={() => setPrompt(tool.prompt)}>
      {tool.icon && <span className="tool-icon" aria-hidden>{tool.icon}</span>}
      <span className="tool-label">{tool.label}</span>
    </button>
  );
}

function Translate() {
  const [other, setOther] = useState("");
  return (
    <div className="translate">
      <div className="tool-sub">Translate</div>
      <div className="lang-grid">
        {TRANSLATE_LANGUAGES.map((l) => (
          <button key={l} type="button" onClick={() => setPrompt(translatePrompt(l))}>
            {l}
          </button>
        ))}
      </div>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (other.trim()) setPrompt(translatePrompt(other));
        }}
      >
        <input type="text" placeholder="Other..." aria-label="Other language" value={other} onChange={(e) => setOther(e.target.value)} />
        <button type="submit" disabled={!other.trim()}>
          Go
        </button>
      </form>
    </div>
  );
}

export function ToolsView({ kind }: { kind: string }) {
  const guide = guideFor(kind);
  const agentsFor = useSeams((s) => s.agentsFor);
  const name = surfaceName(kind);
  const agents = agentsFor?.(kind) ?? [];
  const grid = guide?.toolGrid === true;
  return (
    <div className="lp-tools">
      <h4>{name.toUpperCase()}</h4>
      {guide?.actions && guide.actions.length > 0 && (
        <section className="tool-group" aria-label="Actions">
          {guide.actions.map((a) => (
            <button key={a.id} type="button" className="tool-row" onClick={a.run}>
              {a.label}
            </button>
          ))}
        </section>
      )}
      {(guide?.aiTools ?? []).map((g) => (
        <section key={g.group} className="tool-group" aria-label={g.group}>
          <h5>{g.group}</h5>
          <div className={grid ? "tool-grid" : "tool-list"}>
            {g.tools.map((t) => (
              <ToolButton key={t.id} tool={t} grid={grid} />
            ))}
          </div>
        </section>
      ))}
      <section className="tool-group" aria-label="Convert">
        <h5>Convert</h5>
        <Translate />
      </section>
      <section className="tool-group" aria-label="Agents">
        <h5>Agents</h5>
        {BUILT_IN_AGENTS.map((b) => (
          <button key={b.id} type="button" className="tool-row" title={b.description} onClick={() => setLayers({ report: true })}>
            {b.name} <span className="muted">{b.hint}</span>
          </button>
        ))}
        {agents.length ? (
          agents.map((a) => (
            <button key={a.id} type="button" className="tool-row" onClick={a.run}>
              {a.name}
            </button>
          ))
        ) : (
          <p className="muted">{noAgentsText(name)}</p>
        )}
      </section>
    </div>
  );
}
