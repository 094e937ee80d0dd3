// The keyboard-shortcut sheet: the rows of the shortcut table, in its order.

import { Modal } from "./Modal";
import { setLayers } from "./layers";
import { SHORTCUTS, chordText } from "./shortcuts";
import { SHARED_KEYS } from "../doc/editor/shortcuts";

/**
 * The sheet's rows in the order people look for them: the shell's keys, the
 * prompt bar's and the editor's basics between them, then the shell's other
 * keys. A row that names an action shows that binding's keys.
 */
const SHEET: ReadonlyArray<string | readonly [string, string]> = [
  "app.focus_prompt",
  "app.save",
  "app.export",
  "app.copy_markdown",
  "app.review_mode",
  "app.focus_mode",
  "app.settings",
  "app.shortcuts",
  ["/", "Slash commands"],
  ["↵", "Send prompt / select command"],
  ["Ctrl+↵", "Accept AI response"],
  "app.escape",
  ["Ctrl+B", "Bold"],
  ["Ctrl+I", "Italic"],
  "app.undo",
  "app.redo",
];

function sheetRows(): Array<{ id: string; keys: string[]; label: string }> {
  const named = new Set(SHEET.filter((r): r is string => typeof r === "string"));
  const rows = SHEET.map((r) => {
    if (typeof r !== "string") return { id: r[1], keys: [r[0]], label: r[1] };
    const s = SHORTCUTS.find((x) => x.action === r)!;
    return { id: s.action, keys: s.keys.map(chordText), label: s.label };
  });
  for (const s of SHORTCUTS) if (!named.has(s.action)) rows.push({ id: s.action, keys: s.keys.map(chordText), label: s.label });
  return rows;
}

export function ShortcutSheet() {
  return (
    <Modal title="Keyboard Shortcuts" onClose={() => setLayers({ sheet: false })}>
      <table className="shortcuts">
        <tbody>
          {sheetRows().map((r) => (
            <tr key={r.id} data-action={r.id}>
              <th>
                {r.keys.map((k) => (
                  <kbd key={k}>{k}</kbd>
                ))}
              </th>
              <td>{r.label}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <h3>Keys the document editor shares</h3>
      <table className="shortcuts shortcuts-shared">
        <tbody>
          {SHARED_KEYS.map((k) => (
            <tr key={k.keys} data-shared={k.keys}>
              <th>
                <kbd>{k.keys}</kbd>
              </th>
              <td>
                {k.editor} with {k.editorWhen}; {k.shell} elsewhere
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </Modal>
  );
}
