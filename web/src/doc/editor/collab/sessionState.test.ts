// The session's controls: starting copies the invite link, "Link copied" shows
// only when the clipboard took it, and leaving tells the rooms to go.
import { afterEach, describe, expect, it, vi } from "vitest";
import { copyInviteLink, leaveSession, startSession, useCollabSession, whenSessionLeft } from "./sessionState";

afterEach(() => {
  vi.unstubAllGlobals();
  useCollabSession.setState({ id: null, copiedUntil: 0 });
});

function clipboard(accepts: boolean) {
  const written: string[] = [];
  vi.stubGlobal("navigator", { clipboard: { writeText: async (t: string) => (accepts ? void written.push(t) : Promise.reject(new DOMException("no", "NotAllowedError"))) } });
  return written;
}

describe("the collaboration session", () => {
  it("starts with its invite link on the clipboard and says so", async () => {
    const written = clipboard(true);
    const id = await startSession();
    expect(written).toEqual([expect.stringMatching(new RegExp(`\\?session=${id}$`))]);
    expect(useCollabSession.getState().copiedUntil).toBeGreaterThan(Date.now());
    expect(await copyInviteLink()).toBe(true);
    expect(written).toHaveLength(2);
  });

  it("does not say the link was copied when the clipboard refused it", async () => {
    clipboard(false);
    await startSession();
    expect(useCollabSession.getState()).toMatchObject({ copiedUntil: 0 });
    expect(await copyInviteLink()).toBe(false);
  });

  it("leaving ends the session and runs the rooms' clean-up", async () => {
    clipboard(true);
    const left = vi.fn(async () => {});
    whenSessionLeft(left);
    await startSession();
    await leaveSession();
    expect(useCollabSession.getState().id).toBeNull();
    expect(left).toHaveBeenCalledTimes(1);
    expect(await copyInviteLink()).toBe(false);
  });
});
