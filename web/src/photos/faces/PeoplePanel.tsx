// The People section of the Photos canvas: face search's switch, tier and
// grouping dial, and the people found, or why there are none.

import { useEffect, useState } from "react";
import { photosAllLiveIds } from "../../commands/photos";
import { isShell } from "../../core/shell";
import { MODELS_MISSING_PANEL, refreshFaceModels } from "./models";
import { DIAL, listPeople, removeFacePhotos, setEps, setFacesEnabled, setTier, useFaces } from "./store";

export function PeoplePanel({ onPerson }: { onPerson: (personId: string) => void }) {
  const [models, setModels] = useState<boolean | null>(null);
  const [showSingles, setShowSingles] = useState(false);
  const idx = useFaces();
  useEffect(() => {
    let live = true;
    void refreshFaceModels().then((ok) => live && setModels(ok));
    return () => {
      live = false;
    };
  }, []);
  // Photos the core no longer lists leave the index when the panel opens.
  useEffect(() => {
    if (!idx.enabled || !isShell()) return;
    void photosAllLiveIds().then(
      (ids) => {
        const live = new Set(ids.map(String));
        removeFacePhotos(Object.keys(useFaces.getState().scanned).filter((id) => !live.has(id)));
      },
      () => undefined,
    );
  }, [idx.enabled]);

  if (models === null) return <section className="photos-people"><h4>People</h4><p className="muted">Checking face search…</p></section>;
  if (!models)
    return (
      <section className="photos-people" data-photos-people>
        <h4>People</h4>
        <p className="muted" data-faces-unavailable>{MODELS_MISSING_PANEL}</p>
      </section>
    );
  const people = listPeople(idx);
  const singles = people.filter((p) => !p.name && p.photos === 1);
  const listed = showSingles ? people : people.filter((p) => !singles.includes(p));
  return (
    <section className="photos-people" data-photos-people>
      <h4>People</h4>
      <div className="photos-tier">
        <button type="button" aria-pressed={idx.tier === "accurate"} title="Best accuracy — detects on full-resolution images. Slower." onClick={() => setTier("accurate")}>Accurate</button>
        <button type="button" aria-pressed={idx.tier === "fast"} title="Quicker — detects on thumbnails. Lower accuracy on small faces." onClick={() => setTier("fast")}>Fast</button>
      </div>
      {!idx.enabled ? (
        <>
          <button type="button" onClick={() => setFacesEnabled(true)}>Enable face search</button>
          <p className="muted">Finds people in your photos — entirely on this device. Accurate is slower but far better at telling people apart.</p>
        </>
      ) : (
        <>
          <label className="photos-dial">
            <span>Grouping (re-clusters instantly)</span>
            <select value={idx.clusterEps} onChange={(e) => setEps(Number(e.target.value))}>
              {DIAL.map((d) => (
                <option key={d.label} value={d.eps} title={d.note}>
                  {d.label}
                </option>
              ))}
            </select>
          </label>
          {people.length === 0 ? (
            <p className="muted">No people yet. Run a scan to find faces.</p>
          ) : (
            <ul className="photos-people-list">
              {listed.map((p) => (
                <li key={p.id}>
                  <button type="button" onClick={() => onPerson(p.id)}>
                    {p.name ?? "Unnamed"} <span className="muted">{p.photos}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
          {singles.length > 0 && (
            <button type="button" className="link" onClick={() => setShowSingles((v) => !v)}>
              {showSingles ? "Hide single-photo faces" : `Show ${singles.length} single-photo faces…`}
            </button>
          )}
        </>
      )}
    </section>
  );
}
