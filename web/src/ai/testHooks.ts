// What the test bridge sees of the AI layer and may change in it: the
// settings record's run state, the fault points, the provider addresses.

import { armFault } from "../net/faults";
import { isTestBridgeActive, registerSnapshotPart, registerTestHandler, registerTestHooks, snapshotSoon } from "../services/testBridge";
import { replaceProviderEndpoints } from "./models";
import { runStream, useAiSettings } from "./settings";
import { getActiveAdapter } from "./active";
import { daemonBaseUrl } from "./daemon";
import { resolveActiveEmbeddings } from "./embeddings";

const SNAPSHOT_BATCH_MS = 120;

export function aiStoreSnapshot() {
  const s = useAiSettings.getState();
  return {
    aiStore: { status: s.status, streamedText: s.streamedText.slice(0, 4000), errorMessage: s.errorMessage, historyCount: s.history.length },
  };
}

const endpointListeners = new Set<(p: Record<string, unknown>) => void>();
/** Other address tables (the sign-in providers') take their entries from the same test event. */
export function onTestEndpoints(f: (p: Record<string, unknown>) => void): void {
  endpointListeners.add(f);
}

export function installAiTestHooks(): void {
  registerSnapshotPart("aiStore", aiStoreSnapshot);
  // A streamed reply changes the record on every piece; one snapshot per
  // batch keeps the bridge from sending one per piece.
  let pending = false;
  let last = "";
  useAiSettings.subscribe((s) => {
    if (!isTestBridgeActive()) return;
    const key = `${s.status}|${s.streamedText.length}|${s.errorMessage}|${s.history.length}`;
    if (key === last || pending) return;
    last = key;
    pending = true;
    setTimeout(() => {
      pending = false;
      snapshotSoon();
    }, SNAPSHOT_BATCH_MS);
  });
  registerTestHandler("test:fault:arm", (p) => {
    if (!armFault(p)) console.warn("[halm:bridge] test:fault:arm refused", JSON.stringify(p));
  });
  registerTestHandler("test:ai:endpoints", (p) => {
    replaceProviderEndpoints(p as Record<string, string>);
    for (const f of endpointListeners) f(p as Record<string, unknown>);
  });
  registerTestHooks({
    /** The daemon address the page uses (the core's override once synced). */
    aiDaemonUrl: () => daemonBaseUrl(),
    /** Embeds a text with the active embeddings; an empty list when there are none. */
    aiEmbed: async (text: string) => {
      const e = await resolveActiveEmbeddings();
      return e ? Array.from(await e.embed(text)) : [];
    },
    /** Arms a fault point as "test:fault:arm" does. */
    armFault: (p: Record<string, unknown>) => armFault(p),
    /** Streams one completion of the active adapter into the settings record's run fields. */
    aiComplete: (prompt: string) => {
      const adapter = getActiveAdapter();
      if (!adapter) {
        useAiSettings.setState({ status: "error", errorMessage: "no adapter" });
        return;
      }
      void runStream((signal) => adapter.complete([{ role: "user", content: prompt }], { signal }), prompt);
    },
  });
}
