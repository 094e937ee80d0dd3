// The configuration viewer: halm.config.toml as text; saving is not offered yet.

import { useEffect, useState } from "react";
import { getRawToml, loadConfig } from "../core/storage/config";
import { toast } from "../core/toast";
import { Modal } from "./Modal";
import { setLayers } from "./layers";

export function ConfigViewer() {
  // The text area is drawn once the file is read: WebKit left a text area
  // whose value arrived after it was first drawn blank until it took focus.
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void loadConfig().then(() => live && setText(getRawToml()));
    return () => {
      live = false;
    };
  }, []);
  return (
    <Modal title="halm.config.toml" onClose={() => setLayers({ config: false })} width={720}>
      {text === null ? (
        <div className="config-text config-loading muted" role="status">
          Loading…
        </div>
      ) : (
        <textarea className="config-text" value={text} onChange={(e) => setText(e.target.value)} spellCheck={false} />
      )}
      <footer>
        <button type="button" onClick={() => setLayers({ config: false })}>
          Close
        </button>
        <button type="button" onClick={() => toast("Config is read-only in this version. Edit halm.config.toml directly.", 4000)}>
          Save
        </button>
      </footer>
    </Modal>
  );
}
