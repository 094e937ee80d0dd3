import { beforeEach, describe, expect, it } from "vitest";
import { freshWorkspace } from "../test/workspace";
import { queryEvents } from "../store/eventJournal";
import { _resetEventJournalForTests } from "../store/eventJournal.test-support";
import { saveDoc } from "../store/saving";
import { commitStructure, setDocChrome, setPageSetup, useWorkspaceStore } from "../store/workspaceStore";
import { installDocPageChannels } from ".";

describe("a document's header, footer and page setup", () => {
  beforeEach(() => {
    _resetEventJournalForTests();
    freshWorkspace({ saveAfterReplay: saveDoc });
    installDocPageChannels();
  });

  it("compare by their normalised values and read as their summaries in the history", () => {
    const s = useWorkspaceStore.getState();
    const id = s.currentPackId;
    commitStructure({ kind: "rename", id, title: "Plan" });
    const a4 = { sizeTw: { w: 11906, h: 16838 }, marginsTw: { top: 1440, right: 1440, bottom: 1440, left: 1440 } };
    expect(setPageSetup(id, a4)).toBe("landed");
    // The same setup with its keys in another order and an unknown field is no change.
    expect(setPageSetup(id, { marginsTw: { left: 1440, bottom: 1440, right: 1440, top: 1440 }, sizeTw: { h: 16838, w: 11906 }, junk: 1 })).toBe("noop");
    expect(setDocChrome(id, { header: "Q3 Plan", footer: "Page {page}" }, "run-7")).toBe("landed");
    expect(setDocChrome(id, { header: " Q3 Plan ", footer: "Page {page}" })).toBe("noop");
    expect(setDocChrome(id, null)).toBe("landed");
    const ws = useWorkspaceStore.getState().loadedDocId!;
    const events = queryEvents({ wsId: ws, kinds: ["pack.pageSetup", "pack.chrome"] }).map((e) => [e.kind, e.label, e.actor]);
    expect(events).toEqual(
      expect.arrayContaining([
        ["pack.pageSetup", "set the page setup of “Plan”: A4, 1in margins", "user"],
        ["pack.chrome", "set the header and footer of “Plan”: header “Q3 Plan”; footer “Page {page}”", "run-7"],
        ["pack.chrome", "removed the header and footer of “Plan”", "user"],
      ]),
    );
    expect(events).toHaveLength(3);
  });
});
