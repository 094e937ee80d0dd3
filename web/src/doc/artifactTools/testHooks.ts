// What sealed frames offer the end-to-end driver (test mode only): an
// artifact text mounted in a visible sealed frame, and the messages its
// documents post to the top window, believed only from inside that frame.

import { registerTestHooks } from "../../services/testBridge";
import { captureArtifactPng } from "../../artifacts/capture";
import { keepArtifactPack } from "../../artifacts/pages/keep";
import { _lastUnpackPlace, unpackSite } from "../../artifacts/siteZip";
import { _setExportCaptureLimit } from "../../artifacts/pages/exportCapture";
import { buildArtifactExport, isArtifactContent } from "../../artifacts/pages/content";
import { saveExportTo } from "../../store/workspaceFiles";
import { _setArtifactToolModel, artifactToolTable } from "./tools";
import { deletePack, navigateTo, useWorkspaceStore } from "../../store/workspaceStore";
import { isIframeDiagnostic, renderRegistry, renderSealed } from "../../artifacts/render";
import { artifactPolicy, BASE_POLICY, policyFor, sealedDocument } from "../../artifacts/seal";
import { startRenderWatch, WATCH_SCRIPT, type RenderFailure } from "../../artifacts/renderWatch";
import { mountSealedFrame, sourceInsideFrame, type SealedFrameHandle } from "../../artifacts/sealedFrame";

interface Probe {
  frame: HTMLIFrameElement;
  handle: SealedFrameHandle;
  messages: unknown[];
  stop: () => void;
}

const probes = new Map<number, Probe>();
let next = 0;

async function sealedProbeMount(text: string, hosts: string[] = [], opts: { artifact?: boolean } = {}) {
  const id = ++next;
  const frame = document.createElement("iframe");
  frame.id = `sealed-probe-${id}`;
  frame.style.cssText = "position:fixed;right:8px;bottom:8px;width:480px;height:320px;z-index:99999;background:#fff;border:1px solid #888";
  document.body.appendChild(frame);
  const policy = opts.artifact === false ? policyFor(hosts) : artifactPolicy(hosts);
  const messages: unknown[] = [];
  const onMessage = (ev: MessageEvent) => {
    if (sourceInsideFrame(frame, ev.source)) messages.push(ev.data);
  };
  window.addEventListener("message", onMessage);
  const handle = await mountSealedFrame(frame, sealedDocument(text, policy));
  probes.set(id, { frame, handle, messages, stop: () => window.removeEventListener("message", onMessage) });
  return { id, url: handle.url };
}

/** An artifact rendered as the artifact page renders it, its reporter filed in the registry. */
async function artifactRenderProbe(artifactId: string, html: string, allowedDomains: string[] = []) {
  const id = ++next;
  const frame = document.createElement("iframe");
  frame.id = `sealed-probe-${id}`;
  frame.style.cssText = "position:fixed;left:8px;top:8px;width:800px;height:600px;z-index:99999;background:#fff;border:1px solid #888";
  document.body.appendChild(frame);
  const messages: unknown[] = [];
  const onMessage = (ev: MessageEvent) => {
    if (!sourceInsideFrame(frame, ev.source)) return;
    messages.push(ev.data);
    if (isIframeDiagnostic(ev.data)) renderRegistry.file(ev.data);
  };
  window.addEventListener("message", onMessage);
  const unmount = renderRegistry.frameMounted();
  const token = renderRegistry.begin(artifactId);
  const handle = await mountSealedFrame(frame, await renderSealed({ html, allowedDomains, renderToken: token }));
  probes.set(id, {
    frame,
    handle,
    messages,
    stop: () => {
      unmount();
      window.removeEventListener("message", onMessage);
    },
  });
  return { id, url: handle.url };
}

/**
 * A document mounted in a sealed frame under the base policy with the render
 * watch on it (the watch script put first unless `watched` is false, which
 * makes a frame that never reports): what the watch said within the limit.
 */
async function artifactWatchProbe(html: string, watched = true, limitMs = 1500) {
  const frame = document.createElement("iframe");
  frame.style.cssText = "position:fixed;left:8px;bottom:8px;width:320px;height:200px;z-index:99999;background:#fff;border:1px solid #888";
  document.body.appendChild(frame);
  const failures: RenderFailure[] = [];
  let ready: unknown = null;
  const stop = startRenderWatch({ consumer: "e2e-probe", subject: "probe", frame, readyLimitMs: limitMs, onFailure: (f) => failures.push(f), onReady: (r) => (ready = r), log: () => {} });
  const handle = await mountSealedFrame(frame, { html: watched ? `<script>${WATCH_SCRIPT}</script>${html}` : html, policy: BASE_POLICY });
  await new Promise((r) => setTimeout(r, limitMs + 300));
  stop();
  handle.close();
  frame.remove();
  return { failures, ready };
}

export function installArtifactTestHooks(): void {
  registerTestHooks({
    sealedProbeMount,
    artifactRenderProbe,
    artifactWatchProbe,
    artifactKeep: (html: string, title: string, open = true) => {
      const r = keepArtifactPack({ html, title, origin: "user" });
      if (r.ok && open) navigateTo(r.packId);
      return r;
    },
    /** Zips the files in the page and unpacks them as a site import does: where it ran and what came out. */
    artifactUnpackSite: async (files: Record<string, string>) => {
      const JSZip = (await import("jszip")).default;
      const zip = new JSZip();
      for (const [name, text] of Object.entries(files)) zip.file(name, text);
      const r = await unpackSite(await zip.generateAsync({ type: "uint8array" }));
      return { place: _lastUnpackPlace(), ...("error" in r ? { error: r.error } : { entryName: r.entryName, entryHtml: r.entryHtml, files: Object.keys(r.files).sort() }) };
    },
    artifactExportCaptureLimit: (ms: number | null) => _setExportCaptureLimit(ms),
    artifactContent: (id: string) => useWorkspaceStore.getState().packs[id]?.content ?? null,
    pageDelete: (id: string) => deletePack(id),
    /** Calls one artifact tool as an agent's run would. */
    artifactTool: (verb: string, input: Record<string, unknown>, runId = "e2e-run") => {
      const t = artifactToolTable().find((x) => x.def.name === `agent_tools_artifact_${verb}_both`);
      if (!t) throw new Error(`no artifact tool "${verb}"`);
      return t.dispatch(input, { runId });
    },
    /** The model answers with these segments, one per request (null restores the configured model). */
    artifactToolScript: (segments: string[] | null) => {
      if (!segments) return _setArtifactToolModel(null);
      let k = 0;
      _setArtifactToolModel({
        complete: () => {
          const seg = segments[k++] ?? "";
          return (async function* () {
            yield seg;
          })();
        },
      });
    },
    /** Writes an artifact page's single-file export to a path (no dialog). */
    artifactExportTo: async (id: string, path: string) => {
      const p = useWorkspaceStore.getState().packs[id];
      if (!p || !isArtifactContent(p.content)) throw new Error("not an artifact");
      const built = await buildArtifactExport(p.content, p.title, async () => undefined);
      if ("error" in built) throw new Error(built.error);
      await saveExportTo(path, built.html);
      return built.baseName;
    },
    artifactStatus: async (artifactId: string, limitMs = 8000) => {
      const status = await renderRegistry.waitSettled(artifactId, 0, limitMs);
      return { status, verdict: renderRegistry.verdict(artifactId) };
    },
    // The limit is the test's own: a loaded machine must not turn a check of the picture into a timing test.
    artifactCapture: (html: string, viewport?: { w: number; h: number }, limitMs?: number) =>
      captureArtifactPng({ artifactId: "capture-probe", html, viewport }, { limitMs }),
    sealedProbeMessages: (id: number) => probes.get(id)?.messages ?? null,
    sealedProbeClose: (id: number) => {
      const p = probes.get(id);
      if (!p) return false;
      p.stop();
      p.handle.close();
      p.frame.remove();
      probes.delete(id);
      return true;
    },
  });
}
