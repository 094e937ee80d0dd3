// The configuration viewer: halm.config.toml as text; saving is not offered yet.

import { useEffect, useState } from "react";
import { getRawToml, loadConfig } from "../core/storage/config";
import { toast } from "../core/toast";
import { Modal } from "./Modal";
import { setLayers } from "./layers";

export function ConfigViewer() {
  const [text, setText] = useState(getRawToml());
  useEffect(() => {
    void loadConfig().then(() => setText(getRawToml()));
  }, []);
  return (
    <Modal title="halm.config.toml" onClose={() => setLayers({ config: false })} width={720}>
      <textarea className="config-text" value={text} onChange={(e) => setText(e.target.value)} spellCheck={false} />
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
