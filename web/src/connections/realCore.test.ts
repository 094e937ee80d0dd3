/// <reference types="node" />
// Signing in through the real core (halm-console): its one-shot loopback
// listener and open_external, with a stand-in browser (a default URL handler
// that follows the sign-in with curl) and the identity fake.
import { request } from "node:http";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakes, type Fakes } from "../../test/fakes";
import { useAiSettings } from "../ai/settings";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { installBrowserStandIn } from "../test/browserStandIn";
import { byId } from "./accounts";
import { _resetAccountsForTests } from "./accounts.test-support";
import { GOOGLE_CALENDAR_SCOPE, GOOGLE_EMAIL_SCOPE, hubProviderDef } from "./catalog";
import { connectGoogleServices, connectProvider, GMAIL_NOT_GRANTED } from "./connect";
import { replaceOAuthEndpoints } from "./endpoints";
import { jwtClaims, refreshTokens, runOAuthFlow } from "./flow";
import "./zanu";
import { _resetZanuForTests } from "./zanu.test-support";
import { syncDaemonUrl } from "../ai/daemon";
import {
  cancelModelJob,
  deleteLocalZanuModel,
  fetchZanuAdminStatus,
  fetchZanuTelemetry,
  listModelJobs,
  probeZanuLocalHealthz,
  restartZanuBackend,
  startModelJob,
} from "./localAdmin";

let shell: ConsoleShell;
let fakes: Fakes;

beforeAll(async () => {
  fakes = await startFakes({ identity: { email: "hub-user@example.test", login: "octo-real" }, daemon: {} });
  shell = await installConsoleShell({
    env: { XDG_CONFIG_HOME: "/nonexistent-config", XDG_DATA_DIRS: "/nonexistent-system", ZANU_LOCAL_URL: fakes.urls.daemon! },
  });
  installBrowserStandIn(shell.home);
  const id = fakes.urls.identity!;
  replaceOAuthEndpoints({
    hubAuth: `${id}/auth`,
    hubToken: `${id}/token`,
    hubClientId: "halm-test-client",
    githubAuth: `${id}/oauth2/authorize`,
    githubToken: `${id}/oauth2/token`,
    githubUser: `${id}/github/user`,
    googleAuth: `${id}/oauth2/authorize`,
    googleToken: `${id}/oauth2/token`,
    googleUserInfo: `${id}/google/userinfo`,
    googleClientId: "halm-test-client",
  });
}, 30000);
afterAll(async () => {
  await shell?.remove();
  await fakes?.stop();
});
beforeEach(() => {
  _resetAccountsForTests();
  _resetZanuForTests();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  useAiSettings.setState({ zanuAuthMode: "key", zanuToken: "static", zanuApiKey: "" });
});
afterEach(() => {
  vi.restoreAllMocks();
  fakes.reset();
});

describe("signing in through the real core", () => {
  it("runs the hub's flow: PKCE with the OpenID provider, an id token holding the e-mail and expiry", async () => {
    // Any free port here: the fixed sign-in port belongs to the end-to-end test.
    const before = Math.floor(Date.now() / 1000);
    const t = await runOAuthFlow({ ...hubProviderDef(), loopbackPort: undefined, clientId: "halm-test-client" });
    const claims = jwtClaims(String(t.raw.id_token));
    expect(claims.email).toBe("hub-user@example.test");
    expect(claims.exp as number).toBeGreaterThanOrEqual(before + 3600);
    expect(t.refreshToken).toBeTruthy();
    const token = fakes.identity.log().find((q) => q.path === "/token")!;
    const form = new URLSearchParams(token.body);
    expect(form.get("redirect_uri")).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/callback$/);
    expect(form.get("code_verifier")).toHaveLength(64);
    // The refresh token works at the provider's own token endpoint.
    const again = await refreshTokens({ ...hubProviderDef(), clientId: "halm-test-client" }, t.refreshToken!);
    expect(jwtClaims(String(again.raw.id_token)).email).toBe("hub-user@example.test");
  }, 30000);

  it("connects a GitHub-shaped provider, named by its login", async () => {
    const r = await connectProvider("github", { clientId: "halm-test-client" });
    expect(r).toEqual({ accountId: "github:octo-real", identifier: "octo-real" });
    expect(fakes.identityState!.issued).toEqual([{ grant: "authorization_code", scope: "repo read:user user:email" }]);
  }, 30000);

  it("a Google consent granting the calendar only makes the calendar account and says Gmail was not granted", async () => {
    fakes.identityState!.grantScopes = [GOOGLE_CALENDAR_SCOPE, GOOGLE_EMAIL_SCOPE];
    await expect(connectGoogleServices()).rejects.toThrow(GMAIL_NOT_GRANTED);
    expect(byId("google-calendar:hub-user@example.test")?.status).toBe("connected");
    expect(byId("google-gmail:hub-user@example.test")).toBeUndefined();
    const auth = fakes.identity.log().find((q) => q.path === "/oauth2/authorize")!;
    const q = new URLSearchParams(auth.query);
    expect([q.get("access_type"), q.get("prompt")]).toEqual(["offline", "consent"]);
  }, 30000);
});

describe("the daemon's admin API through the real core", () => {
  beforeAll(async () => {
    await syncDaemonUrl();
  });
  /** POST /__fake/config from outside the page, as another process would. */
  const configure = (settings: object) =>
    new Promise<void>((resolve, reject) => {
      const req = request(`${fakes.urls.daemon}/__fake/config`, { method: "POST", headers: { "content-type": "application/json" } }, (res) => {
        res.resume();
        res.on("end", () => resolve());
      });
      req.on("error", reject);
      req.end(JSON.stringify(settings));
    });

  it("follows a job from queued to done, and cancels another", async () => {
    const job = await startModelJob("llm", "hf.co/org/model-7b");
    expect(job).toMatchObject({ model: "hf.co/org/model-7b", state: "queued" });
    const states: string[] = [];
    for (let i = 0; i < 5; i++) states.push((await listModelJobs()).find((j) => j.id === job.id)!.state);
    expect(states).toEqual(["downloading", "downloading", "verifying", "done", "done"]);
    const other = await startModelJob("asr", "whisper-small");
    await cancelModelJob(other.id);
    expect((await listModelJobs()).find((j) => j.id === other.id)?.state).toBe("cancelled");
    await expect(cancelModelJob("no such job")).rejects.toThrow(/^HTTP 404:/);
  });

  it("encodes the path parts it sends", async () => {
    await deleteLocalZanuModel("llm", "hf.co/org/model 7b");
    expect(fakes.daemon.log().at(-1)).toMatchObject({ method: "DELETE", path: "/admin/models/llm/hf.co%2Forg%2Fmodel%207b" });
  });

  it("reads telemetry, or names it unsupported", async () => {
    const t = await fetchZanuTelemetry();
    expect(t.kind).toBe("ok");
    await configure({ telemetry: false });
    expect(await fetchZanuTelemetry()).toEqual({ kind: "unsupported", status: 404 });
    expect((await fetchZanuAdminStatus())?.version).toBe("fake-1.0");
    expect(await probeZanuLocalHealthz()).toBe(true);
    await configure({ healthy: false });
    expect(await probeZanuLocalHealthz()).toBe(false);
  });

  it.each([
    [200, "ran"],
    [404, "unavailable"],
    [409, "refused"],
  ])("restarting a backend answering %i is %s", async (status, kind) => {
    await configure({ backendRestart: status });
    const r = await restartZanuBackend("whisper");
    expect(r.kind).toBe(kind);
    if (r.kind === "refused") expect(r.message).toBe("a model is loading");
    expect(fakes.daemon.log().at(-1)?.body).toBe("{}");
  });
});
