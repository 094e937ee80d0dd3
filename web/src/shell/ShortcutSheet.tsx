// The keyboard-shortcut sheet: the rows of the shortcut table, in its order.

import { Modal } from "./Modal";
import { setLayers } from "./layers";
import { SHORTCUTS, chordText } from "./shortcuts";
import { SHARED_KEYS } from "../doc/editor/shortcuts";

export function ShortcutSheet() {
  return (
    <Modal title="Keyboard Shortcuts" onClose={() => setLayers({ sheet: false })}>
      <table className="shortcuts">
        <tbody>
          {SHORTCUTS.map((s) => (
            <tr key={s.action} data-action={s.action}>
              <th>
                {s.keys.map((c) => (
                  <kbd key={chordText(c)}>{chordText(c)}</kbd>
                ))}
              </th>
              <td>{s.label}</td>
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
