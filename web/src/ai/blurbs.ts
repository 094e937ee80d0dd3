// Context blurbs for an agent's corpus: the hub model writes one or two
// sentences that place each chunk in its document, and the core prepends
// them when it embeds the chunk.

import { docsListChunksForDoc, docsListDocIdsByPrefix, docsSetContextBlurb, type DocChunkRow } from "../commands/search";
import { errorText } from "../core/shell";
import { getZanuTextTarget, replyTextParts, zanuInferClaude, type HubConfig } from "./hub";

export interface BlurbProgress {
  total: number;
  processed: number;
  skipped: number;
  failed: number;
  currentDoc?: string;
}
export interface BlurbOutcome extends BlurbProgress {
  errors: string[];
}

const SYSTEM =
  "You write a short contextual summary for a chunk of a document: one or two sentences, at most about 80 tokens, plain prose. " +
  "Place the chunk within the whole document (what part it is, what it is about) without repeating the chunk itself.";

function replyText(reply: string): string {
  return replyTextParts(reply) ?? reply.trim();
}

export async function enhanceAgentCorpusWithContext(agentId: string, hub: HubConfig, onProgress?: (p: BlurbProgress) => void): Promise<BlurbOutcome> {
  const prefix = `agent:${agentId}:`;
  const docIds = await docsListDocIdsByPrefix(prefix);
  const docs: Array<[string, DocChunkRow[]]> = [];
  for (const id of docIds) docs.push([id, await docsListChunksForDoc(id)]);
  const out: BlurbOutcome = { total: docs.reduce((n, [, c]) => n + c.length, 0), processed: 0, skipped: 0, failed: 0, errors: [] };
  // The hub's text connector, not a connector name of our own: a hub has
  // the connectors it was set up with.
  const connector = getZanuTextTarget()?.connector ?? "bedrock-claude";
  for (const [docId, chunks] of docs) {
    const full = chunks.map((c) => c.text).join("\n\n");
    for (const chunk of chunks) {
      if (chunk.contextBlurb) {
        out.processed += 1;
        out.skipped += 1;
      } else {
        try {
          const reply = await zanuInferClaude(hub, connector, [
            {
              role: "user",
              content: `<full_document>\n${full}\n</full_document>\n\n<chunk_to_contextualize>\n${chunk.text}\n</chunk_to_contextualize>\n\nWrite the contextual summary.`,
            },
          ], { system: SYSTEM, maxTokens: 160 });
          const blurb = replyText(reply);
          if (blurb) await docsSetContextBlurb(docId, chunk.chunkIdx, blurb);
          out.processed += 1;
        } catch (e) {
          out.failed += 1;
          if (out.errors.length < 5) out.errors.push(`chunk ${chunk.chunkIdx}: ${errorText(e)}`);
        }
      }
      onProgress?.({ total: out.total, processed: out.processed, skipped: out.skipped, failed: out.failed, currentDoc: docId.slice(prefix.length) });
    }
  }
  return out;
}
