// The People section of the Photos canvas: face search's switch, tier and
// grouping dial, and the people found, or why there are none.

import { useEffect, useState } from "react";
import { photosAllLiveIds } from "../../commands/photos";
import { isShell } from "../../core/shell";
import { MODELS_MISSING_PANEL, refreshFaceModels, type FaceModelSpec } from "./models";
import { scanLibraryFaces } from "./pageScan";
import { progressText, stopFaceScan, useFaceScan } from "./scan";
import { avatarCrop } from "./avatar";
import { clearFaces, dialFor, ensureVersion, facesReady, listPeople, removeFacePhotos, resetFaces, setEps, setFacesEnabled, setTier, useFaces, type Tier } from "./store";

const TIER_LABEL: Record<Tier, string> = { accurate: "Accurate", fast: "Fast" };

/** The person's cover face, cut from the photo it was found in. */
export function Avatar({ personId }: { personId: string }) {
  const idx = useFaces();
  const face = idx.faces[idx.people[personId]?.coverFaceId ?? ""];
  const photo = face ? idx.photos[face.photoId] : undefined;
  const src = photo?.thumbSrc ?? photo?.src;
  if (!face || !src) return <span className="photos-avatar" aria-hidden="true" />;
  const c = avatarCrop(face);
  return (
    <span className="photos-avatar" aria-hidden="true" data-avatar>
      <img src={src} alt="" style={{ left: `${c.left}%`, top: `${c.top}%`, width: `${c.width}%` }} />
    </span>
  );
}

/** A tier change while people exist re-scans from scratch, after asking (during a scan it only changes the setting). */
function chooseTier(tier: Tier, hasPeople: boolean, scanning: boolean): void {
  if (useFaces.getState().tier === tier) return;
  if (!hasPeople || scanning) return setTier(tier);
  if (!window.confirm(`Switch to ${TIER_LABEL[tier]}? This re-scans from scratch (you’ll re-name people).`)) return;
  setTier(tier);
  clearFaces();
  void scanLibraryFaces();
}

export function PeoplePanel({ onPerson }: { onPerson: (personId: string) => void }) {
  const [models, setModels] = useState<FaceModelSpec | false | null>(null);
  const [showSingles, setShowSingles] = useState(false);
  const idx = useFaces();
  const progress = useFaceScan();
  const scanning = progress.phase !== "idle";
  useEffect(() => {
    let live = true;
    // The stored index is read before the panel offers anything that changes it.
    void Promise.all([refreshFaceModels(), facesReady()]).then(([spec]) => {
      if (!live) return;
      // An index of another model's faces is built again with the one in use.
      const had = Object.keys(useFaces.getState().scanned).length > 0;
      if (spec && ensureVersion(spec) && had && useFaces.getState().enabled) void scanLibraryFaces();
      setModels(spec ?? false);
    });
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
        void removeFacePhotos(Object.keys(useFaces.getState().scanned).filter((id) => !live.has(id)));
      },
      () => undefined,
    );
  }, [idx.enabled]);

  const people = listPeople(idx);
  if (models === null) return <section className="photos-people"><h4>People</h4><p className="muted">Checking face search…</p></section>;
  if (!models)
    return (
      <section className="photos-people" data-photos-people>
        <h4>People</h4>
        <p className="muted" data-faces-unavailable>{MODELS_MISSING_PANEL}</p>
      </section>
    );
  const singles = people.filter((p) => !p.name && p.photos === 1);
  const listed = showSingles ? people : people.filter((p) => !singles.includes(p));
  return (
    <section className="photos-people" data-photos-people>
      <h4>People</h4>
      <div className="photos-tier">
        <button type="button" aria-pressed={idx.tier === "accurate"} title="Best accuracy — detects on full-resolution images. Slower." onClick={() => chooseTier("accurate", people.length > 0, scanning)}>Accurate</button>
        <button type="button" aria-pressed={idx.tier === "fast"} title="Quicker — detects on thumbnails. Lower accuracy on small faces." onClick={() => chooseTier("fast", people.length > 0, scanning)}>Fast</button>
      </div>
      {!idx.enabled ? (
        <>
          <button type="button" onClick={() => setFacesEnabled(true)}>Enable face search</button>
          <p className="muted">Finds people in your photos — entirely on this device. Accurate is slower but far better at telling people apart.</p>
        </>
      ) : (
        <>
          {scanning ? (
            <div className="photos-scan">
              <span className="muted">{progressText(progress)}</span> <button type="button" onClick={stopFaceScan}>Stop</button>
            </div>
          ) : (
            <div className="photos-scan">
              <button type="button" onClick={() => void scanLibraryFaces()}>{people.length ? "Scan for more faces" : "Scan for faces"}</button>
              <button
                type="button"
                className="link"
                onClick={() => {
                  if (!window.confirm("Start over? This clears the current people/faces and re-scans from scratch (you’ll re-name people).")) return;
                  clearFaces();
                  void scanLibraryFaces();
                }}
              >
                Start over (full re-scan)
              </button>
            </div>
          )}
          <label className="photos-dial">
            <span>Grouping (re-clusters instantly)</span>
            <select value={idx.clusterEps} onChange={(e) => setEps(Number(e.target.value))}>
              {dialFor(models).map((d) => (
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
                    <Avatar personId={p.id} />
                    <span className="photos-person-name">{p.name ?? "Unnamed"}</span> <span className="muted">{p.photos}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
          <button type="button" className="link" title="Turns face search off and deletes the faces and people found on this device." onClick={() => resetFaces()}>
            Reset
          </button>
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
