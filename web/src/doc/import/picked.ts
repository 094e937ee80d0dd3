// A file chosen in the Open/Import dialog: read within the folder it was
// picked from, imported, and landed as a new page with its notice.

import { toast } from "../../core/toast";
import { localFsReadFile, localFsStat } from "../../commands/files";
import { defaultDeps, importFile, ImportError } from "./importer";
import { landPickedImport, type Landing } from "./landing";
import { installDocumentEngines } from "./engines";

const dirname = (p: string) => p.slice(0, Math.max(1, p.lastIndexOf("/")));

export async function importPickedPath(path: string): Promise<Landing | null> {
  installDocumentEngines();
  const scope = { scopeRoots: [dirname(path)] };
  let size = 0;
  try {
    const result = await importFile(path, {
      ...defaultDeps,
      stat: async (uri) => {
        const s = await localFsStat(scope, uri);
        size = Number(s.size) || 0;
        return s;
      },
      readBase64: (uri) => localFsReadFile(scope, uri, "base64"),
    });
    return landPickedImport(result, { name: path.slice(path.lastIndexOf("/") + 1), bytes: size });
  } catch (e) {
    toast(e instanceof ImportError ? e.message : `Import failed: ${e instanceof Error ? e.message : String(e)}`, 6000, { important: true });
    return null;
  }
}
