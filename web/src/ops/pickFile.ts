// Picking one file with the native open dialog and reading it within the
// folder the user chose it from.

import { dialogOpen } from "../commands/plugins";
import { localFsReadFile } from "../commands/files";
import { isShell } from "../core/shell";
import { decodeBase64 } from "../store/media";

const dirname = (p: string) => p.slice(0, Math.max(1, p.lastIndexOf("/")));

export async function pickFile(filters: Array<{ name: string; extensions: string[] }>): Promise<{ name: string; bytes: Uint8Array } | null> {
  if (!isShell()) return null;
  const path = await dialogOpen({ filters });
  if (!path || Array.isArray(path)) return null;
  const b64 = await localFsReadFile({ scopeRoots: [dirname(path)] }, `file://${path}`, "base64");
  return { name: path.slice(path.lastIndexOf("/") + 1), bytes: decodeBase64(b64) };
}
