// A workspace whose file cannot be read is never left active with another
// workspace's pages on screen: the user is moved to one that can be saved.
import { beforeEach, describe, expect, it } from "vitest";
import { freshModelOverFakePacks } from "../test/fakePacks";
import { useToast } from "../core/toast";
import { saveDoc } from "../store/saving";
import { activeWorkspaceId, createWorkspace, useWorkspaceIndexStore } from "../store/workspaceIndex";
import { isWorkspaceReadOnly, resetToNew, useWorkspaceStore } from "../store/workspaceStore";
import { switchWorkspace } from "./workspaceOps";

/** An index entry whose stored workspace is not on disk (its bundle went missing). */
function lostWorkspace(title: string): string {
  const id = `lost-${title.toLowerCase().replace(/\W+/g, "-")}`;
  useWorkspaceIndexStore.setState((s) => ({ workspaces: [...s.workspaces, { id, title, createdAt: 1, updatedAt: 1, canvasType: "doc" }] }));
  return id;
}

const moved = (title: string) =>
  `Couldn't open “${title}” — its saved file could not be found. You've been moved to a workspace that can be saved; work here will NOT go into “${title}”.`;

beforeEach(async () => {
  await freshModelOverFakePacks();
  useToast.setState({ message: "" });
});

describe("an unreadable workspace", () => {
  it("moves the user to the first workspace that can be saved, with the notice", async () => {
    const alpha = createWorkspace("Alpha");
    resetToNew("Alpha");
    expect(await saveDoc(alpha, { adoptMountedPacks: true })).toMatchObject({ status: "saved" });
    const beta = createWorkspace("Beta");
    resetToNew("Beta");
    expect(await saveDoc(beta, { adoptMountedPacks: true })).toMatchObject({ status: "saved" });
    const lost = lostWorkspace("Lost Notes");

    // Alpha is left active: the move goes to the first in the list (the newest), not back to Alpha.
    useWorkspaceIndexStore.setState({ activeWorkspaceId: alpha });
    const first = useWorkspaceIndexStore.getState().workspaces[0]!.id;
    expect(first).toBe(beta);
    await switchWorkspace(lost);
    expect(isWorkspaceReadOnly(lost)).toBe(true);
    expect(activeWorkspaceId()).toBe(beta);
    expect(useWorkspaceStore.getState().loadedDocId).toBe(beta);
    expect(useWorkspaceStore.getState().bookTitle).toBe("Beta");
    expect(useToast.getState()).toMatchObject({ message: moved("Lost Notes"), important: true });
    // The unreadable workspace keeps its own title: nothing of the pages on screen was taken for it.
    expect(useWorkspaceIndexStore.getState().workspaces.find((w) => w.id === lost)?.title).toBe("Lost Notes");
  });

  it("makes a new workspace when none can be saved", async () => {
    const a = lostWorkspace("First");
    lostWorkspace("Second");
    useWorkspaceIndexStore.setState({ activeWorkspaceId: null });
    await switchWorkspace(a);
    const now = activeWorkspaceId();
    expect(now).not.toBe(a);
    expect(now?.startsWith("lost-")).toBe(false);
    expect(useWorkspaceStore.getState().loadedDocId).toBe(now);
    expect(isWorkspaceReadOnly(now!)).toBe(false);
    expect(useToast.getState().message).toBe(moved("First"));
  });
});
