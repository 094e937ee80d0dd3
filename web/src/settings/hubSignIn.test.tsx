import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useAiSettings } from "../ai/settings";
import { replaceOAuthEndpoints } from "../connections/endpoints";
import { setConnectionsFetch } from "../connections/http.test-support";
import { _resetAccountsForTests } from "../connections/accounts.test-support";
import { _resetZanuForTests } from "../connections/zanu.test-support";
import { useToast } from "../core/toast";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";
import { signInWithNotice } from "./HubSignIn";

const idToken = `e30.${Buffer.from(JSON.stringify({ email: "me@corp.example", exp: Math.floor(Date.now() / 1000) + 3600 })).toString("base64url")}.sig`;

let sh: ScriptedShell | null = null;
function shell(put: "ok" | "locked") {
  sh = installScriptedShell({
    oauth_bind_listener: () => 8765,
    oauth_await_code: (a) => ({ code: "c", state: a.expectedState, error: null, error_description: null }),
    oauth_cancel: () => true,
    open_external: () => "opened",
    credential_put: () => (put === "ok" ? { status: "ok", value: null } : { status: "failed", kind: "locked", detail: "locked" }),
  });
}

beforeEach(() => {
  _resetAccountsForTests();
  _resetZanuForTests();
  replaceOAuthEndpoints({ hubAuth: "https://id.example/auth", hubToken: "https://id.example/token", hubClientId: "cid" });
  useAiSettings.setState({ zanuAuthMode: "oauth", zanuToken: "", zanuApiKey: "static-key" });
  useToast.setState({ message: "" });
});
afterEach(() => {
  sh?.remove();
  sh = null;
  setConnectionsFetch(null);
  replaceOAuthEndpoints({ hubAuth: "", hubToken: "", hubClientId: "" });
});

describe("the hub row's sign-in", () => {
  it.each([
    ["a working keyring", "ok" as const, "Signed in to Zanu as me@corp.example"],
    ["a locked keyring keeps the notice with Retry on screen", "locked" as const, "Your sign-in is kept for this session only"],
  ])("with %s", async (_n, put, text) => {
    shell(put);
    setConnectionsFetch(() => async () => new Response(JSON.stringify({ access_token: "a", id_token: idToken, refresh_token: "r" }), { status: 200 }));
    await signInWithNotice();
    expect(useToast.getState().message.startsWith(text)).toBe(true);
  });

  it("goes back to the static key when the first sign-in fails", async () => {
    shell("ok");
    setConnectionsFetch(() => async () => new Response(JSON.stringify({ error: "invalid_grant" }), { status: 400 }));
    await signInWithNotice();
    expect(useToast.getState().message).toBe("Zanu sign-in failed: zanu-cognito: token exchange failed (400) — invalid_grant");
    expect(useAiSettings.getState()).toMatchObject({ zanuAuthMode: "key", zanuToken: "static-key" });
  });
});
