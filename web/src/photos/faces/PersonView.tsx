// One person of the face index: the name, their photos, the corrections
// ("Same person as…", "Not a person", "Not this person") and the people who
// share photos with them.

import { useEffect, useState } from "react";
import { openViewer } from "../viewer";
import type { PhotoTile } from "../model";
import { deletePerson, exilePhotoFromPerson, listPeople, mergePeople, renamePerson, together, useFaces } from "./store";

export function PersonView({ personId, tilesOf, onBack, onPerson, withId }: {
  personId: string;
  tilesOf: (photoIds: readonly string[]) => PhotoTile[];
  onBack: () => void;
  onPerson: (id: string) => void;
  /** A second person whose shared photos are shown. */
  withId?: string | null;
}) {
  const idx = useFaces();
  const p = idx.people[personId];
  const [name, setName] = useState(p?.name ?? "");
  const [merging, setMerging] = useState(false);
  // Another person shown here, or a rename from elsewhere (a tool), shows its own name.
  useEffect(() => setName(p?.name ?? ""), [personId, p?.name]);
  if (!p) return <div className="photos-person"><button type="button" onClick={onBack}>Back</button><p className="muted">This person is no longer in the face index.</p></div>;
  const other = withId ? idx.people[withId] : undefined;
  const photoIds = other ? together([p.id, other.id], idx) : [...new Set(p.faceIds.map((f) => idx.faces[f]?.photoId).filter((x): x is string => !!x))];
  const tiles = tilesOf(photoIds);
  const label = other ? `${p.name ?? "Unnamed"} & ${other.name ?? "Unnamed"}` : p.name ?? "Unnamed";
  const commitName = () => {
    if ((p.name ?? "") === name.trim()) return;
    const id = renamePerson(p.id, name);
    if (id && id !== p.id) onPerson(id);
  };
  const others = listPeople(idx).filter((o) => o.id !== p.id);
  const sharing = others
    .map((o) => ({ o, n: together([p.id, o.id], idx).length }))
    .filter((x) => x.n > 0)
    .sort((a, b) => b.n - a.n);
  return (
    <div className="photos-person" data-person-view>
      <div className="photos-person-head">
        <button type="button" onClick={onBack}>Back</button>
        <input
          aria-label="Name"
          placeholder="Name this person…"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={commitName}
          onKeyDown={(e) => e.key === "Enter" && commitName()}
        />
        <span className="muted">{other ? `${photoIds.length} together` : `${photoIds.length} photo(s)`}</span>
        <button type="button" onClick={() => setMerging((m) => !m)}>Same person as…</button>
        <button
          type="button"
          onClick={() => {
            deletePerson(p.id);
            onBack();
          }}
        >
          Not a person
        </button>
      </div>
      {merging && (
        <ul className="photos-merge">
          {others.length === 0 ? (
            <li className="muted">No other people to merge.</li>
          ) : (
            others.map((o) => (
              <li key={o.id}>
                <button
                  type="button"
                  onClick={() => {
                    const keep = mergePeople(p.id, o.id);
                    setMerging(false);
                    if (keep) onPerson(keep);
                  }}
                >
                  Merge “{o.name ?? "Unnamed"}” into this person
                </button>
              </li>
            ))
          )}
        </ul>
      )}
      {sharing.length > 0 && (
        <div className="photos-together">
          <span>Together with:</span>
          {sharing.map(({ o, n }) => (
            <button key={o.id} type="button" title={`Photos with ${p.name ?? "Unnamed"} and ${o.name ?? "Unnamed"} together (${n})`} onClick={() => onPerson(`${p.id}|${o.id}`)}>
              {o.name ?? "Unnamed"} ({n})
            </button>
          ))}
        </div>
      )}
      <ul className="photos-person-photos">
        {tiles.map((t, i) => (
          <li key={t.id}>
            <button type="button" className="photo-tile" onClick={() => openViewer(tiles, i, { label })}>
              {t.thumbSrc ? <img src={t.thumbSrc} alt={t.name} /> : <span className="photo-placeholder" />}
            </button>
            {!other && (
              <button type="button" className="link" onClick={() => exilePhotoFromPerson(p.id, t.id)}>
                Not this person — move this photo out
              </button>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
