// The keyboard-shortcut sheet: the rows of the shortcut table, in its order.

import { Modal } from "./Modal";
import { setLayers } from "./layers";
import { SHORTCUTS, chordText } from "./shortcuts";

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
    </Modal>
  );
}
