// Settings → Storage → Local: the granted folders, with add, remove and reset.

import { useState } from "react";
import { toast } from "../core/toast";
import { errorText } from "../core/shell";
import { chooseFolderToGrant, DEFAULT_ROOTS, grantFolder, removeGrantedFolder, resetGrantedFolders, useGrantedFolders } from "./scope";

export function GrantedFoldersSettings() {
  const roots = useGrantedFolders((s) => s.roots);
  const [draft, setDraft] = useState("");
  const add = () => {
    grantFolder(draft);
    setDraft("");
  };
  return (
    <section className="granted-folders" aria-label="Local">
      <h3>Local</h3>
      <p>Halm and its agents reach only these folders on this computer. Your home folder itself is never granted.</p>
      <ul>
        {roots.map((r) => (
          <li key={r}>
            <code>{r}</code>{" "}
            <button type="button" aria-label={`Remove ${r}`} onClick={() => removeGrantedFolder(r)}>
              Remove
            </button>
          </li>
        ))}
        {roots.length === 0 && <li>No folder granted.</li>}
      </ul>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        <input aria-label="Folder to grant" placeholder="~/Projects or /absolute/path" value={draft} onChange={(e) => setDraft(e.target.value)} />
        <button type="submit">Add folder</button>{" "}
        <button type="button" data-granted-choose onClick={() => void chooseFolderToGrant().catch((e) => toast(`Couldn't choose a folder: ${errorText(e)}`, 5000, { important: true }))}>
          Choose folder…
        </button>{" "}
        <button type="button" onClick={resetGrantedFolders} title={DEFAULT_ROOTS.join(", ")}>
          Reset to defaults
        </button>
      </form>
    </section>
  );
}
