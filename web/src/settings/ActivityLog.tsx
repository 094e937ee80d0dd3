// The Activity Log view: the newest activity entries with level, category and
// text filters.

import { useEffect, useMemo, useState } from "react";
import { ACTIVITY_CATEGORIES, clearAudit, readAudit, type ActivityCategory, type ActivityEntry } from "../core/activity";
import { ageText, CATEGORY_COLOURS, entryCategory, entryGlyph, entryLevel, entrySummary } from "./activityLog";

const LEVELS = ["error", "warn", "info"] as const;

export function ActivityLog() {
  const [entries, setEntries] = useState<ActivityEntry[] | null>(null);
  const [level, setLevel] = useState<string | null>(null);
  const [category, setCategory] = useState<ActivityCategory | null>(null);
  const [text, setText] = useState("");

  useEffect(() => {
    let live = true;
    const load = () => void readAudit({ limit: 500 }).then((e) => live && setEntries(e));
    load();
    const t = setInterval(load, 2000);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, []);

  const all = entries ?? [];
  const counts = useMemo(() => {
    const m = new Map<ActivityCategory, number>();
    for (const e of all) m.set(entryCategory(e), (m.get(entryCategory(e)) ?? 0) + 1);
    return m;
  }, [all]);
  const shown = all.filter((e) => {
    if (level && entryLevel(e) !== level) return false;
    if (category && entryCategory(e) !== category) return false;
    if (text) {
      const t = text.toLowerCase();
      const hay = `${e.functionId} ${e.outputSummary ?? ""} ${e.errorMessage ?? ""}`.toLowerCase();
      if (!hay.includes(t)) return false;
    }
    return true;
  });

  if (entries === null) return <div className="activity-log muted">Loading…</div>;
  return (
    <section className="activity-log" aria-label="Activity Log">
      <header className="activity-head">
        <h2>Activity</h2>
        <span className="muted">
          {shown.length} of {all.length}
        </span>
        <button type="button" onClick={() => void clearAudit().then(() => setEntries([]))}>
          Clear all
        </button>
      </header>
      <div className="chips">
        <button type="button" className={level === null ? "chip on" : "chip"} onClick={() => setLevel(null)}>
          All levels
        </button>
        {LEVELS.map((l) => (
          <button key={l} type="button" className={level === l ? "chip on" : "chip"} onClick={() => setLevel(l)}>
            {l}
          </button>
        ))}
      </div>
      <div className="chips">
        <button type="button" className={category === null ? "chip on" : "chip"} onClick={() => setCategory(null)}>
          All · {all.length}
        </button>
        {ACTIVITY_CATEGORIES.map(([id, label]) => (
          <button
            key={id}
            type="button"
            className={category === id ? "chip on" : "chip"}
            style={{ borderColor: CATEGORY_COLOURS[id] }}
            onClick={() => setCategory(id)}
          >
            <span className="dot" style={{ background: CATEGORY_COLOURS[id] }} /> {label} {counts.get(id) ?? 0}
          </button>
        ))}
      </div>
      <input className="filter" placeholder="Filter by text…" value={text} onChange={(e) => setText(e.target.value)} />
      {all.length === 0 ? (
        <div className="empty">
          <strong>No activity yet</strong>
          <p>Actions, navigation, and errors show up here as you use Halm.</p>
        </div>
      ) : shown.length === 0 ? (
        <div className="empty">
          <strong>Nothing matches this filter</strong>
          <p>Try “All levels” or a different category.</p>
        </div>
      ) : (
        <ol className="activity-rows">
          {shown.map((e) => {
            const cat = entryCategory(e);
            return (
              <li key={e.id} className={`row level-${entryLevel(e)}`} data-function-id={e.functionId}>
                <span className="glyph">{entryGlyph(e)}</span>
                <span className="badge" style={{ background: CATEGORY_COLOURS[cat] }}>
                  {cat}
                </span>
                <span className="fn">{e.functionId}</span>
                <span className="summary">{entrySummary(e)}</span>
                <span className="meta">
                  {ageText(e.startedAt)}
                  {e.latencyMs > 0 ? ` · ${e.latencyMs}ms` : ""} · via {e.triggeredBy}
                </span>
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}

export default ActivityLog;
