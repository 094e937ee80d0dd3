// The "pptx-import" engine: runs in the Airlock's worker, where the wall-time
// budget can stop a hostile deck. Workers have no DOMParser; the reader walks
// the small element tree of the SAX layer.

import "../../doc/import/engines/globalShim";
import { importPptx } from "./importPptx";

(globalThis as unknown as { __airlockImport: unknown }).__airlockImport = (bytes: Uint8Array) => importPptx(bytes);
