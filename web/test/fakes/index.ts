/// <reference types="node" />
// The outside services the page talks to, as loopback fakes for tests:
//
//   const fakes = await startFakes({ hub: {}, daemon: { dimension: 4 }, anthropic: { https: true } });
//   fakes.hub.script({ path: "/v1/infer/*", sse: anthropicEvents({ text: ["a"] }), chunkSizes: [3] });
//   ... page code against fakes.urls.hub ...
//   fakes.hub.log();   // what the hub received
//   await fakes.stop();
//
// Each fake listens on 127.0.0.1 (127.0.0.2 with `remote`, where the page must
// see a host that is not this machine) on a port of its own, over https with
// `https` (a certificate made for the run), and takes scripts, answers its log
// and resets over HTTP too (/__fake/script, /__fake/log, /__fake/reset), for
// callers in another process.

import { makeCertificate, type Certificate } from "./cert";
import { daemonRoutes, newDaemonState, type DaemonOptions } from "./daemon";
import { hubRoutes, newHubState, type HubOptions, type HubState } from "./hub";
import { hubFallback, identityRoutes, makeHubProvider, newIdentityState, type IdentityOptions, type IdentityState } from "./identity";
import { anthropicRoutes, geminiRoutes, openAiRoutes, type ProviderOptions } from "./providers";
import { FakeServer } from "./server";
import { configureGcal, gcalRoutes, newGcalState, type GcalOptions, type GcalState } from "./gcal";
import { atlassianRoutes, type AtlassianOptions } from "./atlassian";

export * from "./events";
export { HUB_MODEL_ROWS } from "./hub";
export { DAEMON_MODELS, fakeVector } from "./daemon";
export { gcalItem, type GcalItem } from "./gcal";
export { multipartFiles } from "./atlassian";
export { FakeServer, sseText, type LoggedRequest, type Script, type SseEvent } from "./server";

export interface Placement {
  https?: boolean;
  remote?: boolean;
  /** A fixed port instead of an ephemeral one. */
  port?: number;
}

export interface FakesOptions {
  hub?: HubOptions & Placement;
  daemon?: DaemonOptions & Placement;
  anthropic?: ProviderOptions & Placement;
  openai?: ProviderOptions & Placement;
  gemini?: ProviderOptions & Placement;
  identity?: IdentityOptions & Placement;
  /** Google Calendar (the primary calendar's events). */
  gcal?: GcalOptions & Placement;
  /** A Jira/Confluence-like service behind HTTP Basic authentication. */
  atlassian?: AtlassianOptions & Placement;
}

export type FakeName = keyof FakesOptions;
export const FAKE_NAMES: readonly FakeName[] = ["hub", "daemon", "anthropic", "openai", "gemini", "identity", "gcal", "atlassian"];

export interface Fakes {
  /** The base URL of each fake started, without a trailing slash. */
  urls: Partial<Record<FakeName, string>>;
  hub: FakeServer;
  daemon: FakeServer;
  anthropic: FakeServer;
  openai: FakeServer;
  gemini: FakeServer;
  identity: FakeServer;
  gcal: FakeServer;
  atlassian: FakeServer;
  /** The calendar fake's stored events and settings. */
  gcalState?: GcalState;
  /** The identity fake's own state (codes, refresh tokens, grants issued). */
  identityState?: IdentityState;
  /** The hub fake's published agents and bundles. */
  hubState?: HubState;
  /** The certificate's file when any fake serves https. */
  certFile?: string;
  /** Resets every fake (log, scripts, state). */
  reset(): void;
  stop(): Promise<void>;
}

export async function startFakes(options: FakesOptions): Promise<Fakes> {
  let cert: Certificate | undefined;
  const tlsFor = (p: Placement | undefined) => {
    if (!p?.https) return undefined;
    cert ??= makeCertificate();
    return { cert: cert.cert, key: cert.key };
  };
  const started = new Map<FakeName, FakeServer>();
  let identityState: IdentityState | undefined;
  let hubState: HubState | undefined;
  let gcalState: GcalState | undefined;
  try {
    for (const name of FAKE_NAMES) {
      const o = options[name];
      if (!o) continue;
      const host = o.remote ? "127.0.0.2" : "127.0.0.1";
      let server: FakeServer;
      if (name === "hub") {
        const h = o as HubOptions;
        const state = newHubState(h);
        hubState = state;
        server = new FakeServer({
          name,
          host,
          tls: tlsFor(o),
          routes: hubRoutes(h, state),
          configure: (s) => {
            if (typeof s.unauthorizedOnce === "boolean") state.unauthorizedOnce = s.unauthorizedOnce;
          },
          resetState: () => Object.assign(state, newHubState(h)),
        });
      } else if (name === "daemon") {
        const d = o as DaemonOptions;
        const state = newDaemonState(d);
        server = new FakeServer({
          name,
          host,
          tls: tlsFor(o),
          port: o.port,
          routes: daemonRoutes(d, state),
          configure: (s) => {
            if (typeof s.dimension === "number") state.dimension = s.dimension;
            if (typeof s.healthy === "boolean") state.healthy = s.healthy;
            if (typeof s.telemetry === "boolean") state.telemetry = s.telemetry;
            if (typeof s.backendRestart === "number") state.backendRestart = s.backendRestart;
            if (typeof s.whisperUp === "boolean") state.whisperUp = s.whisperUp;
          },
          resetState: () => Object.assign(state, newDaemonState(d)),
        });
      } else if (name === "identity") {
        const io = o as IdentityOptions;
        const state = newIdentityState(io);
        identityState = state;
        server = new FakeServer({
          name,
          host,
          tls: tlsFor(o),
          routes: identityRoutes(io, state),
          fallback: hubFallback(state),
          configure: (s) => {
            if (Array.isArray(s.grantScopes)) state.grantScopes = s.grantScopes.map(String);
            if (s.grantScopes === null) state.grantScopes = null;
          },
          resetState: () => {
            state.grantScopes = io.grantScopes ?? null;
            state.codes.clear();
            state.refreshes.clear();
            state.issued.length = 0;
            state.accessTokens.clear();
          },
        });
        started.set(name, await server.start());
        state.provider = makeHubProvider(server.url, io);
        continue;
      } else if (name === "gcal") {
        const state = newGcalState();
        gcalState = state;
        // The identity fake starts first, so its tokens are the ones to check.
        const id = identityState;
        if (id) state.validTokens = () => id.accessTokens;
        server = new FakeServer({
          name,
          host,
          tls: tlsFor(o),
          port: o.port,
          routes: gcalRoutes(o as GcalOptions, state),
          configure: (s) => configureGcal(state, s),
          resetState: () => {
            state.items.clear();
            state.deleteStatus = null;
          },
        });
      } else if (name === "atlassian") {
        server = new FakeServer({ name, host, tls: tlsFor(o), port: o.port, routes: atlassianRoutes(o as AtlassianOptions) });
      } else {
        const po = o as ProviderOptions;
        const routes = name === "anthropic" ? anthropicRoutes(po) : name === "openai" ? openAiRoutes(po) : geminiRoutes(po);
        server = new FakeServer({ name, host, tls: tlsFor(o), routes });
      }
      started.set(name, await server.start());
    }
  } catch (e) {
    for (const s of started.values()) await s.stop();
    cert?.remove();
    throw e;
  }
  const urls: Fakes["urls"] = {};
  for (const [name, s] of started) urls[name] = s.url;
  const get = (name: FakeName) => {
    const s = started.get(name);
    if (!s) throw new Error(`the ${name} fake was not started`);
    return s;
  };
  return {
    urls,
    get hub() {
      return get("hub");
    },
    get daemon() {
      return get("daemon");
    },
    get anthropic() {
      return get("anthropic");
    },
    get openai() {
      return get("openai");
    },
    get gemini() {
      return get("gemini");
    },
    get identity() {
      return get("identity");
    },
    get gcal() {
      return get("gcal");
    },
    get atlassian() {
      return get("atlassian");
    },
    identityState,
    hubState,
    gcalState,
    certFile: cert?.certFile,
    reset() {
      for (const s of started.values()) s.reset();
    },
    async stop() {
      for (const s of started.values()) await s.stop();
      cert?.remove();
    },
  };
}
