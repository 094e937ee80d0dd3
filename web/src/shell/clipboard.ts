// Copying text for the user, telling them whether it reached the clipboard:
// the clipboard can be missing or refuse the write, and a notice that claims
// success then leaves them pasting stale text.

import { errorText } from "../core/shell";
import { toast } from "../core/toast";

export async function copyWithNotice(text: string): Promise<boolean> {
  try {
    if (!navigator.clipboard) throw new Error("no clipboard in this window");
    await navigator.clipboard.writeText(text);
  } catch (e) {
    toast(`Couldn't copy to the clipboard — ${errorText(e)}`, 5000, { important: true });
    return false;
  }
  toast("Copied to clipboard", 2000);
  return true;
}
