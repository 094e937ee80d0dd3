// Under the test bridge only: a store that drops the writes of named pages.
// The page store sees its envelope or commit answered as applied while the
// core never receives the page, which is how a lost write looks to the run
// that made it: only the durable probe can tell.

import type { CommitOutcomeWire, EnvelopeOutcomeWire } from "../commands/packs";
import { registerTestHandler } from "../services/testBridge";
import { commandBackend } from "../store/pageRecords";
import { CURRENT_SCHEMA } from "../store/schema";
import { useWorkspaceStore } from "../store/workspaceStore";

const dropped = new Set<string>();
let wrapped = false;

const titleOf = (packId: string, delta: { title?: string | null }) => delta.title ?? useWorkspaceStore.getState().packs[packId]?.title ?? "";

function wrap(): void {
  if (wrapped) return;
  wrapped = true;
  const envelope = commandBackend.envelope;
  const commit = commandBackend.commit;
  commandBackend.envelope = async (request) => {
    const items = request.items.filter((i) => !dropped.has(titleOf(i.pack_id, i.meta_delta)));
    if (items.length === request.items.length) return envelope(request);
    if (!items.length && !request.record) return { outcome: "applied", snapshots: [], records: [] } satisfies EnvelopeOutcomeWire;
    return envelope({ ...request, items });
  };
  commandBackend.commit = async (request) => {
    const title = titleOf(request.pack_id, request.meta_delta ?? {});
    if (!dropped.has(title)) return commit(request);
    const snapshot = {
      ws_id: request.ws_id,
      pack_id: request.pack_id,
      revision: 1,
      deleted: false,
      content: request.content ?? "",
      title,
      canvas_type: request.meta_delta?.canvas_type ?? "doc",
      updated_at: Date.now(),
      save_seq: request.next_seq,
      last_effect_id: null,
      schema_version: CURRENT_SCHEMA,
      min_reader_version: 1,
    };
    return { outcome: "applied", snapshot, generation: 0 } satisfies CommitOutcomeWire;
  };
}

/** Registers the bridge message that names pages whose writes the store drops. */
export function installDroppedWritesHook(): void {
  registerTestHandler("test:packs:drop-writes", (p) => {
    if (typeof p.title !== "string" || !p.title) return;
    wrap();
    dropped.add(p.title);
  });
}
