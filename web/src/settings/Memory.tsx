// Settings → Memory: the files of long-term memory, each editable and
// removable by hand, and new ones made from a name.

import { useEffect, useState } from "react";

import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { MEMORY_INDEX, memoryNameError, read, refresh, remove, useMemoryStore, write } from "../memory";

function when(mtime: number): string {
  if (!mtime) return "";
  const ms = mtime > 1e12 ? mtime : mtime * 1000;
  return new Date(ms).toLocaleString();
}

export function MemorySettings() {
  const entries = useMemoryStore((s) => s.entries);
  const [open, setOpen] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [confirming, setConfirming] = useState(false);
  const [name, setName] = useState("");

  useEffect(() => {
    void refresh().catch((e) => toast(`Could not list memory: ${errorText(e)}`, 4000));
  }, []);

  const openFile = async (file: string) => {
    setConfirming(false);
    setOpen(file);
    setText(await read(file).catch(() => ""));
  };

  const save = async () => {
    if (!open) return;
    try {
      await write(open, text);
      toast(`Saved ${open}`, 2500);
    } catch (e) {
      toast(`Save failed: ${errorText(e)}`, 5000);
    }
  };

  const del = async () => {
    if (!open) return;
    if (!confirming) {
      setConfirming(true);
      return;
    }
    try {
      await remove(open);
      toast(`Deleted ${open}`, 2500);
      setOpen(null);
    } catch (e) {
      toast(`Delete failed: ${errorText(e)}`, 5000);
    }
    setConfirming(false);
  };

  const create = async () => {
    const file = `${name.trim().replace(/\.md$/, "")}.md`;
    const bad = memoryNameError(file);
    if (bad) {
      toast(`Invalid name: ${bad}`, 4000);
      return;
    }
    try {
      // A new file starts with its title, so its index line has a hook worth reading.
      if (!entries.some((e) => e.name === file)) await write(file, `# ${file.slice(0, -3)}\n`);
      toast(`Created ${file}`, 2500);
      setName("");
      await openFile(file);
    } catch (e) {
      toast(`Save failed: ${errorText(e)}`, 5000);
    }
  };

  return (
    <section className="memory-settings">
      <h3>Memory</h3>
      <p className="hint">
        Long-term memory the assistant uses across sessions. {MEMORY_INDEX} is its index: one line per file, shown to the
        assistant at the start of every conversation.
      </p>
      <div className="memory-new">
        <input
          value={name}
          placeholder="filename (e.g. user, decisions, project-x)"
          aria-label="New memory file"
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void create()}
        />
        <button type="button" onClick={() => void create()} disabled={name.trim() === ""}>
          Create
        </button>
      </div>
      {entries.length === 0 ? (
        <p className="memory-empty">
          No memory yet. The assistant adds facts as you work; you can also add entries by hand, starting with {MEMORY_INDEX}.
        </p>
      ) : (
        <ul className="memory-list">
          {entries.map((e) => (
            <li key={e.name} className={e.name === open ? "on" : ""}>
              <button type="button" className="memory-file" data-file={e.name} onClick={() => void openFile(e.name)}>
                <span className="memory-name">{e.name}</span>
                <span className="memory-meta">
                  {e.size} B{e.mtime ? ` · ${when(e.mtime)}` : ""}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {open && (
        <div className="memory-editor">
          <header>
            <strong>{open}</strong>
          </header>
          <textarea value={text} onChange={(e) => setText(e.target.value)} rows={12} aria-label={`Contents of ${open}`} />
          <footer>
            <button type="button" className="danger" onClick={() => void del()}>
              {confirming ? "Confirm delete — can't be undone" : "Delete"}
            </button>
            <button type="button" onClick={() => void save()}>
              Save
            </button>
          </footer>
        </div>
      )}
    </section>
  );
}
