import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { connectGoogleWithNotice, setCalendarFirstPull } from ".";
import { replaceOAuthEndpoints } from "./endpoints";
import { setConnectionsFetch } from "./http.test-support";
import { _resetAccountsForTests } from "./accounts.test-support";
import { useToast } from "../core/toast";
import { EgressForbidden } from "../net/posture";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";

let sh: ScriptedShell | null = null;
function shell(put: "ok" | "locked") {
  sh = installScriptedShell({
    oauth_bind_listener: () => 8765,
    oauth_await_code: (a) => ({ code: "c", state: a.expectedState, error: null, error_description: null }),
    oauth_cancel: () => true,
    open_external: () => "opened",
    credential_put: () => (put === "ok" ? { status: "ok", value: null } : { status: "failed", kind: "locked", detail: "locked" }),
    credential_get: () => ({ status: "ok", value: null }),
  });
}

beforeEach(() => {
  _resetAccountsForTests();
  replaceOAuthEndpoints({ googleAuth: "https://g.example/auth", googleToken: "https://g.example/token", googleUserInfo: "https://g.example/userinfo", googleClientId: "cid" });
  setConnectionsFetch(() => async (url) =>
    String(url).includes("userinfo")
      ? new Response(JSON.stringify({ email: "me@gmail.example" }), { status: 200 })
      : new Response(JSON.stringify({ access_token: "a", refresh_token: "r", expires_in: 3600, scope: "https://mail.google.com/ https://www.googleapis.com/auth/calendar.events" }), { status: 200 }),
  );
  useToast.setState({ message: "" });
});
afterEach(() => {
  sh?.remove();
  sh = null;
  setConnectionsFetch(null);
  setCalendarFirstPull(null);
  replaceOAuthEndpoints({ googleAuth: "", googleToken: "", googleUserInfo: "", googleClientId: "" });
});

describe("connecting Google from its tile", () => {
  it.each([
    ["a working keyring tells the calendar's first sync", "ok" as const, "Calendar synced — +3 new, 0 updated"],
    ["a locked keyring keeps its session-only notice, and the calendar still syncs", "locked" as const, "Your sign-in is kept for this session only"],
  ])("with %s", async (_n, put, text) => {
    shell(put);
    let pulls = 0;
    setCalendarFirstPull(async () => {
      pulls++;
      return "Calendar synced — +3 new, 0 updated";
    });
    const ok = await connectGoogleWithNotice();
    expect(ok).toBe(true);
    expect(pulls).toBe(1);
    expect(useToast.getState().message.startsWith(text)).toBe(true);
  });
});

describe("the calendar's first pull after connecting", () => {
  it.each([
    ["refused by the network posture waits for the user to be online", new EgressForbidden("sync", "offline"), "Calendar connected — sync will run when you’re back online."],
    ["failing otherwise asks for a retry", new Error("HTTP 500"), "Calendar connected, but the first sync failed — open Calendar to retry."],
  ])("%s", async (_n, thrown, text) => {
    shell("ok");
    setCalendarFirstPull(async () => {
      throw thrown;
    });
    expect(await connectGoogleWithNotice()).toBe(true);
    expect(useToast.getState().message).toBe(text);
  });
});
