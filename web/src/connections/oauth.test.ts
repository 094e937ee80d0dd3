import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAiSettings } from "../ai/settings";
import { useToast } from "../core/toast";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";
import { ACCOUNTS_KEY, byId, getAccessToken, readAccounts, removeAccount, restoreAccounts, retryCredentialStore, upsertAccount, useCredentialState, useOAuthAccounts } from "./accounts";
import { _resetAccountsForTests } from "./accounts.test-support";
import { GOOGLE_CALENDAR_SCOPE, GOOGLE_EMAIL_SCOPE, GOOGLE_MAIL_SCOPE, type OAuthProvider } from "./catalog";
import { _forgetClientSecretsForTests } from "./catalog.test-support";
import { checkGmailLink, connectGoogleServices, connectProvider, connectedGoogleMail, GMAIL_NOT_GRANTED, googleLinkState, NO_GOOGLE_CLIENT } from "./connect";
import { _resetGmailCheckForTests } from "./connect.test-support";
import { replaceOAuthEndpoints } from "./endpoints";
import { authorizationUrl, challengeOf, exchangeCode, makeState, makeVerifier, refreshTokens, runOAuthFlow, sameState, type OAuthTokens } from "./flow";
import "./http";
import { setConnectionsFetch } from "./http.test-support";
import { signInZanu, signOutZanu, ensureFreshZanuToken } from "./zanu";
import { _resetZanuForTests } from "./zanu.test-support";

// ---- a scripted token service ----

interface Seen {
  url: string;
  method: string;
  form: Record<string, string>;
  auth: string | null;
}
type Answer = { status?: number; body: unknown };
let seen: Seen[] = [];
let answers: Record<string, (s: Seen) => Answer> = {};

function fakeFetch() {
  return async (input: string | URL | Request, init: RequestInit = {}) => {
    const url = String(input);
    const headers = new Headers(init.headers);
    const form = typeof init.body === "string" ? Object.fromEntries(new URLSearchParams(init.body)) : {};
    const s: Seen = { url, method: (init.method ?? "GET").toUpperCase(), form, auth: headers.get("authorization") };
    seen.push(s);
    const key = Object.keys(answers).find((k) => url.startsWith(k));
    const a = key ? answers[key](s) : { status: 404, body: { error: "not_found" } };
    return new Response(JSON.stringify(a.body), { status: a.status ?? 200, headers: { "content-type": "application/json" } });
  };
}

const jwt = (claims: Record<string, unknown>) =>
  `e30.${Buffer.from(JSON.stringify(claims)).toString("base64url")}.sig`;

const PROVIDER: OAuthProvider = {
  id: "github",
  label: "GitHub",
  authUrl: "https://id.example/authorize",
  tokenUrl: "https://id.example/token",
  scopes: ["repo", "read:user"],
  clientId: "cid",
};

type Store = Map<string, string>;
function shell(opts: { store?: Store; putFails?: string | null; getFails?: string | null; deleteFails?: string | null; code?: Partial<Record<string, string | null>> } = {}): ScriptedShell & { store: Store } {
  const store = opts.store ?? new Map<string, string>();
  const sh = installScriptedShell({
    oauth_bind_listener: (a) => (a.port as number | null) ?? 49152,
    oauth_await_code: (a) => ({ code: "the-code", state: a.expectedState, error: null, error_description: null, ...(opts.code ?? {}) }),
    oauth_cancel: () => true,
    open_external: () => "opened",
    credential_put: (a) => {
      if (opts.putFails) return { status: "failed", kind: opts.putFails, detail: "refused" };
      store.set(a.accountKey as string, a.secret as string);
      return { status: "ok", value: null };
    },
    credential_get: (a) => (opts.getFails ? { status: "failed", kind: opts.getFails, detail: "no answer" } : { status: "ok", value: store.get(a.accountKey as string) ?? null }),
    credential_delete: (a) => {
      if (opts.deleteFails) return { status: "failed", kind: opts.deleteFails, detail: "the keyring said no" };
      store.delete(a.accountKey as string);
      return { status: "ok", value: null };
    },
  });
  return Object.assign(sh, { store });
}

const tokens = (o: Partial<OAuthTokens> = {}): OAuthTokens => ({ accessToken: "at", refreshToken: "rt", expiresAt: Date.now() + 3_600_000, scopes: "", raw: {}, ...o });

let sh: (ScriptedShell & { store: Store }) | null = null;
beforeEach(() => {
  seen = [];
  answers = {};
  setConnectionsFetch(() => fakeFetch());
  _resetAccountsForTests();
  _resetZanuForTests();
  _resetGmailCheckForTests();
  _forgetClientSecretsForTests();
  localStorage.clear();
  useToast.setState({ message: "", visible: false, action: null });
});
afterEach(() => {
  sh?.remove();
  sh = null;
  setConnectionsFetch(null);
  vi.useRealTimers();
});

describe("PKCE and the authorization URL", () => {
  it("makes a 64-character verifier whose S256 challenge matches node's", async () => {
    const v = makeVerifier();
    expect(v).toMatch(/^[A-Za-z0-9_-]{64}$/);
    expect(await challengeOf(v)).toBe(createHash("sha256").update(v).digest("base64url"));
    expect(makeState()).toMatch(/^[A-Za-z0-9_-]{22}$/);
  });

  it("carries every parameter, the loopback redirect and the provider's extras", () => {
    const url = new URL(authorizationUrl({ ...PROVIDER, extraAuthParams: { prompt: "consent" } }, 8765, "st", "ch"));
    expect(Object.fromEntries(url.searchParams)).toEqual({
      client_id: "cid",
      response_type: "code",
      redirect_uri: "http://127.0.0.1:8765/callback",
      scope: "repo read:user",
      state: "st",
      code_challenge: "ch",
      code_challenge_method: "S256",
      prompt: "consent",
    });
  });

  it.each([
    ["same", "abc", "abc", true],
    ["differs", "abc", "abd", false],
    ["shorter", "abc", "ab", false],
    ["longer", "abc", "abcd", false],
  ])("compares states: %s", (_n, a, b, same) => {
    expect(sameState(a, b)).toBe(same);
  });
});

describe("the flow", () => {
  it("refuses a callback whose state differs, even with a code, without exchanging", async () => {
    for (const state of ["not-the-state-sent-at-all!", "x"]) {
      sh = shell({ code: { state } });
      await expect(runOAuthFlow(PROVIDER)).rejects.toThrow("github: OAuth state mismatch — possible CSRF; aborted.");
      expect(seen).toEqual([]);
      sh.remove();
    }
    sh = null;
  });

  it("sends the verifier whose challenge went out, and the redirect it bound", async () => {
    sh = shell();
    answers[PROVIDER.tokenUrl] = () => ({ body: { access_token: "A", refresh_token: "R", expires_in: 60, scope: "repo" } });
    const t = await runOAuthFlow(PROVIDER);
    const auth = new URL(sh.calls.find((c) => c.cmd === "open_external")!.args.url as string);
    expect(seen[0].form.code_verifier).toHaveLength(64);
    expect(auth.searchParams.get("code_challenge")).toBe(createHash("sha256").update(seen[0].form.code_verifier).digest("base64url"));
    expect(seen[0].form).toMatchObject({ grant_type: "authorization_code", code: "the-code", redirect_uri: "http://127.0.0.1:49152/callback", client_id: "cid" });
    expect(t).toMatchObject({ accessToken: "A", refreshToken: "R", scopes: "repo" });
    expect(sh.calls.some((c) => c.cmd === "oauth_cancel")).toBe(false);
  });

  it("releases the listener when the browser cannot be opened", async () => {
    const bare = installScriptedShell({ oauth_bind_listener: () => 50000, oauth_cancel: () => true, open_external: () => Promise.reject("no handler") });
    try {
      await expect(runOAuthFlow(PROVIDER)).rejects.toThrow("no handler");
      expect(bare.calls.map((c) => c.cmd)).toContain("oauth_cancel");
    } finally {
      bare.remove();
    }
  });

  it.each([
    [{ error: "access_denied", error_description: "The user said no" }, "github: OAuth callback failed — The user said no"],
    [{ error: "access_denied", code: null }, "github: OAuth callback failed — access_denied"],
    [{ code: null }, "github: OAuth callback failed — no code returned"],
  ])("reports a failed callback %#", async (code, text) => {
    sh = shell({ code: code as never });
    await expect(runOAuthFlow(PROVIDER)).rejects.toThrow(text);
  });

  it("fails with the desktop-app text and opens nothing without the shell", async () => {
    await expect(runOAuthFlow(PROVIDER)).rejects.toThrow("needs the Halm desktop app");
  });
});

describe("exchange and refresh", () => {
  it.each([
    [400, { error: "invalid_grant", error_description: "expired code" }, "github: token exchange failed (400) — invalid_grant: expired code"],
    [401, { error: "invalid_client" }, "github: token exchange failed (401) — invalid_client"],
    [500, { error_description: "boom" }, "github: token exchange failed (500) — boom"],
    [502, "not json", "github: token exchange failed (502)"],
    [200, { token_type: "bearer" }, "github: token response missing access_token"],
  ])("exchange answering %i", async (status, body, text) => {
    answers[PROVIDER.tokenUrl] = () => ({ status, body });
    await expect(exchangeCode(PROVIDER, "c", 1, "v")).rejects.toThrow(text);
  });

  it.each([
    [400, { error: "invalid_grant", error_description: "revoked" }, "github: refresh failed (400) — invalid_grant: revoked"],
    [200, {}, "github: refresh response missing access_token"],
  ])("refresh answering %i", async (status, body, text) => {
    answers[PROVIDER.tokenUrl] = () => ({ status, body });
    await expect(refreshTokens(PROVIDER, "r")).rejects.toThrow(text);
  });

  it("keeps the old refresh token when the answer has none, and defaults the expiry to an hour", async () => {
    answers[PROVIDER.tokenUrl] = () => ({ body: { access_token: "new" } });
    const before = Date.now();
    const t = await refreshTokens({ ...PROVIDER, clientSecret: "sec" }, "old-refresh");
    expect(t.refreshToken).toBe("old-refresh");
    expect(t.scopes).toBe("repo read:user");
    expect(t.expiresAt).toBeGreaterThanOrEqual(before + 3_600_000);
    expect(seen[0].form).toEqual({ grant_type: "refresh_token", refresh_token: "old-refresh", client_id: "cid", client_secret: "sec" });
  });
});

describe("access tokens", () => {
  beforeEach(() => {
    replaceOAuthEndpoints({ githubToken: "https://id.example/token" });
  });

  it.each([
    [59_000, true],
    [61_000, false],
  ])("a token expiring in %i ms is refreshed: %s", async (inMs, refreshed) => {
    sh = shell();
    await upsertAccount({ id: "github:me", providerId: "github", displayName: "me", tokens: tokens({ accessToken: "old", expiresAt: Date.now() + inMs }) });
    await restoreAccounts();
    answers["https://id.example/token"] = () => ({ body: { access_token: "fresh", expires_in: 3600 } });
    expect(await getAccessToken("github:me")).toBe(refreshed ? "fresh" : "old");
    expect(seen.length).toBe(refreshed ? 1 : 0);
  });

  it("shares one refresh among concurrent callers", async () => {
    sh = shell();
    await upsertAccount({ id: "github:me", providerId: "github", displayName: "me", tokens: tokens({ accessToken: "", expiresAt: 0 }) });
    await restoreAccounts();
    answers["https://id.example/token"] = () => ({ body: { access_token: "fresh" } });
    const all = await Promise.all([getAccessToken("github:me"), getAccessToken("github:me"), getAccessToken("github:me")]);
    expect(all).toEqual(["fresh", "fresh", "fresh"]);
    expect(seen).toHaveLength(1);
  });

  it("waits for the restore before refreshing", async () => {
    sh = shell();
    sh.store.set("github:me", "kept-refresh");
    useOAuthAccounts.setState({ accounts: [{ id: "github:me", providerId: "github", displayName: "me", tokens: tokens({ accessToken: "", refreshToken: undefined, expiresAt: 0 }), status: "connected", connectedAt: 1 }] });
    answers["https://id.example/token"] = (s) => ({ body: { access_token: `for-${s.form.refresh_token}` } });
    const pending = getAccessToken("github:me");
    await restoreAccounts();
    expect(await pending).toBe("for-kept-refresh");
  });

  it("fails without a refresh token, naming what is missing, and marks the account", async () => {
    sh = shell();
    useOAuthAccounts.setState({ accounts: [{ id: "github:me", providerId: "github", displayName: "me", tokens: tokens({ accessToken: "", refreshToken: undefined, expiresAt: 0 }), status: "connected", connectedAt: 1 }] });
    await restoreAccounts();
    await expect(getAccessToken("github:me")).rejects.toThrow(
      "Cannot refresh github:me: no refresh token — Your saved sign-in is no longer in",
    );
    expect(byId("github:me")?.status).toBe("error");
    await expect(getAccessToken("nobody")).rejects.toThrow("OAuth account not found: nobody");
  });
});

describe("the record and the credential store", () => {
  it("never writes a token to page storage, even after the store refused it", async () => {
    sh = shell({ putFails: "locked" });
    await upsertAccount({ id: "github:me", providerId: "github", displayName: "me", tokens: tokens({ accessToken: "AT-secret", refreshToken: "RT-secret", raw: { refresh_token: "RT-secret", id_token: "IDT" } }) });
    const text = localStorage.getItem(ACCOUNTS_KEY)!;
    for (const s of ["AT-secret", "RT-secret", "IDT", "refresh", "access"]) expect(text).not.toContain(s);
    expect(byId("github:me")?.tokens.refreshToken).toBe("RT-secret");
    expect(useCredentialState.getState().sessionOnly).toEqual(["github:me"]);
  });

  it("tells the session-only notice once, then Retry stores it and says so", async () => {
    const store = new Map<string, string>();
    sh = shell({ store, putFails: "locked" });
    await upsertAccount({ id: "a:1", providerId: "github", displayName: "1", tokens: tokens({ refreshToken: "r1" }) });
    expect(useToast.getState().message).toContain("Your sign-in is kept for this session only — a Secret Service keyring (GNOME Keyring or KWallet) is locked, so nothing was saved to disk. Unlock your keyring, then Retry.".slice(0, 40));
    useToast.setState({ message: "" });
    await upsertAccount({ id: "a:2", providerId: "github", displayName: "2", tokens: tokens({ refreshToken: "r2" }) });
    expect(useToast.getState().message).toBe("");
    sh.remove();
    sh = shell({ store });
    await retryCredentialStore();
    expect(useToast.getState().message).toBe("Your sign-in is now stored in the system credential store.");
    expect([...store.entries()]).toEqual([
      ["a:1", "r1"],
      ["a:2", "r2"],
    ]);
    expect(useCredentialState.getState()).toMatchObject({ status: "ready", sessionOnly: [] });
  });

  it.each([
    ["a value", "stored-rt", undefined],
    ["no entry", null, "Your saved sign-in for me@x (github) is not in"],
  ])("restores with %s", async (_n, value, notice) => {
    const store = new Map<string, string>();
    if (value) store.set("github:me@x", value);
    sh = shell({ store });
    useOAuthAccounts.setState({
      accounts: [{ id: "github:me@x", providerId: "github", displayName: "me", identifier: "me@x", tokens: tokens({ refreshToken: undefined }), status: "error", connectedAt: 1 }],
    });
    await restoreAccounts();
    expect(byId("github:me@x")?.tokens.refreshToken).toBe(value ?? undefined);
    expect(byId("github:me@x")?.status).toBe(value ? "connected" : "error");
    if (notice) expect(useToast.getState().message).toContain(notice);
    if (notice) expect(useToast.getState().message).toContain("Reconnect in Settings → Accounts to fix it now.");
  });

  it("restores through a failing store as session-only, once", async () => {
    sh = shell({ getFails: "timeout" });
    useOAuthAccounts.setState({
      accounts: ["x:1", "x:2"].map((id) => ({ id, providerId: "github", displayName: id, tokens: tokens({ refreshToken: undefined }), status: "connected" as const, connectedAt: 1 })),
    });
    const shown = vi.spyOn(useToast.getState(), "show");
    await restoreAccounts();
    expect(useCredentialState.getState().sessionOnly).toEqual(["x:1", "x:2"]);
    expect(shown).toHaveBeenCalledTimes(1);
    expect(shown.mock.calls[0][0]).toContain("did not answer");
  });

  it("rewrites a record that holds tokens, keeping the refresh token for the store", async () => {
    sh = shell();
    localStorage.setItem(
      ACCOUNTS_KEY,
      JSON.stringify({ state: { accounts: [{ id: "github:me", providerId: "github", displayName: "me", tokens: { accessToken: "A", refreshToken: "R", expiresAt: 5, scopes: "repo", raw: { refresh_token: "R" } }, status: "connected", connectedAt: 1 }] }, version: 2 }),
    );
    // the record as the module would have read it at load
    useOAuthAccounts.setState(readAccounts(JSON.parse(localStorage.getItem(ACCOUNTS_KEY)!).state));
    await restoreAccounts();
    expect(localStorage.getItem(ACCOUNTS_KEY)).not.toMatch(/refresh|accessToken|"A"|"R"/);
    expect(sh.store.get("github:me")).toBe("R");
  });

  it.each([
    ["ok", null, null],
    ["a failure", "platform", 'Disconnected, but the saved sign-in for me@x (github) could not be removed from the system credential store (the keyring said no). Remove the "app.halm.editor" entry for it by hand.'],
    ["no desktop runtime", "no_runtime", null],
  ])("disconnect with %s", async (_n, fails, notice) => {
    sh = shell({ deleteFails: fails });
    await upsertAccount({ id: "github:me@x", providerId: "github", displayName: "me", identifier: "me@x", tokens: tokens() });
    useToast.setState({ message: "" });
    await removeAccount("github:me@x");
    expect(byId("github:me@x")).toBeUndefined();
    expect(useToast.getState().message).toBe(notice ?? "");
  });
});

describe("connecting", () => {
  beforeEach(() => {
    replaceOAuthEndpoints({
      googleToken: "https://google.example/token",
      googleUserInfo: "https://google.example/userinfo",
      githubToken: "https://gh.example/token",
      githubUser: "https://gh.example/user",
      googleClientId: "google-cid",
    });
  });

  it("names a GitHub account by its login when it hides its e-mail", async () => {
    sh = shell();
    answers["https://gh.example/token"] = () => ({ body: { access_token: "gh", refresh_token: "ghr" } });
    answers["https://gh.example/user"] = (s) => ({ body: s.auth === "Bearer gh" ? { login: "octo", email: null } : {} });
    expect(await connectProvider("github", { clientId: "c" })).toEqual({ accountId: "github:octo", identifier: "octo" });
    expect(byId("github:octo")).toMatchObject({ displayName: "octo", status: "connected" });
    await expect(connectProvider("myspace", { clientId: "c" })).rejects.toThrow("Unknown OAuth provider: myspace");
  });

  it("a consent granting the calendar only makes the calendar account, then says Gmail was not granted", async () => {
    sh = shell();
    answers["https://google.example/token"] = () => ({ body: { access_token: "g", refresh_token: "gr", scope: `${GOOGLE_CALENDAR_SCOPE} ${GOOGLE_EMAIL_SCOPE}` } });
    answers["https://google.example/userinfo"] = () => ({ body: { email: "me@gmail.example" } });
    await expect(connectGoogleServices()).rejects.toThrow(GMAIL_NOT_GRANTED);
    expect(byId("google-calendar:me@gmail.example")?.status).toBe("connected");
    expect(byId("google-gmail:me@gmail.example")).toBeUndefined();
    expect(googleLinkState("calendar")).toBe("connected");
    expect(googleLinkState("mail")).toBe("disconnected");
    const auth = new URL(sh.calls.find((c) => c.cmd === "open_external")!.args.url as string);
    expect(auth.searchParams.get("client_id")).toBe("google-cid");
    expect(auth.searchParams.get("access_type")).toBe("offline");
  });

  it("asks for a client id before opening anything when the build has none", async () => {
    sh = shell();
    replaceOAuthEndpoints({ googleClientId: "" });
    await expect(connectGoogleServices()).rejects.toThrow(NO_GOOGLE_CLIENT);
    expect(sh.calls).toEqual([]);
  });

  it("fails without any e-mail", async () => {
    sh = shell();
    answers["https://google.example/token"] = () => ({ body: { access_token: "g", scope: GOOGLE_MAIL_SCOPE } });
    await expect(connectGoogleServices()).rejects.toThrow("Could not determine your Google account email — please try Connect again.");
    expect(await connectGoogleServices("hint@x").then((r) => r.email)).toBe("hint@x");
    expect(connectedGoogleMail()).toBe("hint@x");
  });

  it.each([
    ["no account", [], "disconnected"],
    ["connected with the scope", [["connected", GOOGLE_MAIL_SCOPE]], "connected"],
    ["connecting", [["connecting", GOOGLE_MAIL_SCOPE]], "connected"],
    ["connected without the mailbox scope", [["connected", GOOGLE_EMAIL_SCOPE]], "needs-reconnect"],
    ["in error", [["error", GOOGLE_MAIL_SCOPE]], "needs-reconnect"],
    ["one bad, one good", [["error", GOOGLE_MAIL_SCOPE], ["connected", GOOGLE_MAIL_SCOPE]], "connected"],
  ] as const)("the mail link with %s", (_n, list, state) => {
    const accounts = list.map(([status, scopes], i) => ({ id: `google-gmail:${i}`, providerId: "google-gmail", displayName: "", tokens: tokens({ scopes }), status, connectedAt: 1 }));
    expect(googleLinkState("mail", accounts)).toBe(state);
  });
});

describe("the Gmail check at start-up", () => {
  it("probes once and tells once when the sign-in expired, however many ask", async () => {
    sh = shell();
    replaceOAuthEndpoints({ googleToken: "https://google.example/token" });
    useOAuthAccounts.setState({
      accounts: [{ id: "google-gmail:me@x", providerId: "google-gmail", displayName: "me@x", tokens: tokens({ accessToken: "", refreshToken: "old", expiresAt: 0, scopes: GOOGLE_MAIL_SCOPE }), status: "connected", connectedAt: 1 }],
    });
    await restoreAccounts();
    answers["https://google.example/token"] = () => ({ status: 400, body: { error: "invalid_grant", error_description: "Token has been expired or revoked." } });
    const shown = vi.spyOn(useToast.getState(), "show");
    let reconnects = 0;
    const states = await Promise.all([checkGmailLink(() => reconnects++), checkGmailLink(() => reconnects++)]);
    expect(states).toEqual(["needs-reconnect", "needs-reconnect"]);
    expect(seen).toHaveLength(1);
    expect(shown.mock.calls.map((c) => c[0])).toEqual([
      "Gmail needs reconnecting — your Google sign-in expired. Nothing that reads or sends mail will work until you reconnect.",
    ]);
    useToast.getState().action!.onClick();
    expect(reconnects).toBe(1);
    expect(byId("google-gmail:me@x")?.errorMessage).toBe("google-gmail: refresh failed (400) — invalid_grant: Token has been expired or revoked.");
  });
});

describe("the hub sign-in", () => {
  beforeEach(() => {
    replaceOAuthEndpoints({ hubAuth: "https://hub-id.example/authorize", hubToken: "https://hub-id.example/token", hubClientId: "hub-cid" });
    useAiSettings.setState({ zanuAuthMode: "key", zanuToken: "static-key", zanuApiKey: "" });
  });
  afterEach(() => replaceOAuthEndpoints({ hubAuth: "", hubToken: "", hubClientId: "" }));

  it("takes the e-mail and expiry from the id token, signs out back to the static key", async () => {
    sh = shell();
    const exp = Math.floor(Date.now() / 1000) + 7200;
    const idt = jwt({ email: "me@corp.example", exp });
    answers["https://hub-id.example/token"] = () => ({ body: { access_token: "a", id_token: idt, refresh_token: "hr", expires_in: 60 } });
    expect(await signInZanu()).toEqual({ email: "me@corp.example" });
    expect(byId("zanu-cognito")).toMatchObject({ displayName: "me@corp.example", identifier: "me@corp.example", status: "connected" });
    expect(byId("zanu-cognito")!.tokens.expiresAt).toBe(exp * 1000);
    expect(useAiSettings.getState()).toMatchObject({ zanuAuthMode: "oauth", zanuToken: idt, zanuApiKey: "static-key" });
    const auth = new URL(sh.calls.find((c) => c.cmd === "open_external")!.args.url as string);
    expect(auth.searchParams.get("identity_provider")).toBe("Google");
    expect(sh.calls.find((c) => c.cmd === "oauth_bind_listener")!.args.port).toBe(8765);
    expect(sh.store.get("zanu-cognito")).toBe("hr");
    await signOutZanu();
    expect(byId("zanu-cognito")).toBeUndefined();
    expect(sh.store.has("zanu-cognito")).toBe(false);
    expect(useAiSettings.getState()).toMatchObject({ zanuAuthMode: "key", zanuToken: "static-key" });
  });

  it("refuses an answer without an id token", async () => {
    sh = shell();
    answers["https://hub-id.example/token"] = () => ({ body: { access_token: "a" } });
    await expect(signInZanu()).rejects.toThrow("Cognito did not return an id_token — check the app-client scopes (need openid).");
  });

  it("refreshes a lapsing hub token once for concurrent callers and tells a failure once", async () => {
    sh = shell();
    await restoreAccounts();
    const idt = jwt({ exp: Math.floor(Date.now() / 1000) + 100 });
    await upsertAccount({ id: "zanu-cognito", providerId: "zanu-cognito", displayName: "z", tokens: tokens({ raw: { id_token: idt }, refreshToken: "hr", expiresAt: Date.now() + 100_000 }) });
    const fresh = jwt({ exp: Math.floor(Date.now() / 1000) + 3600 });
    answers["https://hub-id.example/token"] = () => ({ body: { access_token: "a2", id_token: fresh } });
    const [a, b] = await Promise.all([ensureFreshZanuToken(), ensureFreshZanuToken()]);
    expect([a, b]).toEqual([fresh, fresh]);
    expect(seen).toHaveLength(1);
    expect(useAiSettings.getState().zanuToken).toBe(fresh);
    answers["https://hub-id.example/token"] = () => ({ status: 400, body: { error: "invalid_grant" } });
    const shown = vi.spyOn(useToast.getState(), "show");
    expect(await ensureFreshZanuToken(true)).toBeNull();
    expect(await ensureFreshZanuToken(true)).toBeNull();
    expect(shown.mock.calls.map((c) => c[0])).toEqual(["Zanu session expired — sign in again (Settings → AI Models)."]);
    expect(byId("zanu-cognito")).toMatchObject({ status: "error", errorMessage: "zanu-cognito: refresh failed (400) — invalid_grant" });
  });
});
