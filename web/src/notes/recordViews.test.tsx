// The notes record views in the morphview: a note row dragged from a table
// view and dropped onto a row of the lists view moves the note there.
import { act } from "react";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { useToast } from "../core/toast";
import { registerDataServer, type MorphQuery } from "../morphview";
import { MorphView } from "../morphview/MorphView";
import { _resetMorphviewForTests } from "../morphview/registry.test-support";
import { mountEachTest } from "../test/mount";
import { registerNotesFunctions } from "./functions";
import { add, byId, remove } from "./model";
import { _resetNotesForTests } from "./model.test-support";
import { notesDataServer } from "./register";
import { NOTE_DRAG_TYPE } from "./views";

const home: MorphQuery = { uri: "morphserver://notes", tool: "home", render: "table" };
const lists: MorphQuery = { uri: "morphserver://notes", tool: "lists", render: "list" };

beforeAll(() => registerNotesFunctions());
beforeEach(() => {
  _resetNotesForTests();
  _resetMorphviewForTests();
  registerDataServer(notesDataServer());
  useToast.setState({ message: "", visible: false });
});

describe("dragging notes between the record views", () => {
  const m = mountEachTest();
  const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
  const fire = (el: Element, type: string, dataTransfer: DataTransfer) => {
    const e = new DragEvent(type, { bubbles: true, cancelable: true });
    // The test DOM leaves a drag event's transfer out; a real drag always has one.
    Object.defineProperty(e, "dataTransfer", { value: dataTransfer });
    el.dispatchEvent(e);
    return e;
  };
  const listRow = (name: string) => [...m.host.querySelectorAll(".morph-list li")].find((li) => li.textContent === name)!;

  async function show() {
    await act(async () =>
      m.root.render(
        <>
          <MorphView query={home} />
          <MorphView query={lists} />
        </>,
      ),
    );
    await settle();
  }

  it("moves a dropped note onto the list through notes.set, and the views show it", async () => {
    const milk = add({ body: "milk", list: "shopping" });
    add({ body: "report", list: "work" });
    await show();
    const row = [...m.host.querySelectorAll("tbody tr[data-row]")].find((tr) => tr.textContent?.startsWith("milk"))!;
    expect(row.getAttribute("draggable")).toBe("true");
    const dt = new DataTransfer();
    fire(row, "dragstart", dt);
    expect(dt.getData(NOTE_DRAG_TYPE)).toBe(milk.id);
    // The list rows take the note's drag type, and only it.
    expect(fire(listRow("work"), "dragover", dt).defaultPrevented).toBe(true);
    const other = new DataTransfer();
    other.setData("text/plain", "milk");
    expect(fire(listRow("work"), "dragover", other).defaultPrevented).toBe(false);
    expect(listRow("work").getAttribute("draggable")).toBeNull();

    expect(fire(listRow("work"), "drop", dt).defaultPrevented).toBe(true);
    await settle();
    expect(byId(milk.id)?.list).toBe("work");
    // The lists view ran again: the emptied list is gone from it.
    expect([...m.host.querySelectorAll(".morph-list li")].map((li) => li.textContent)).toEqual(["work"]);
  });

  it("says so when the note is gone by the time it lands", async () => {
    const milk = add({ body: "milk", list: "shopping" });
    add({ body: "report", list: "work" });
    await show();
    const dt = new DataTransfer();
    fire([...m.host.querySelectorAll("tbody tr[data-row]")].find((tr) => tr.textContent?.startsWith("milk"))!, "dragstart", dt);
    remove(milk.id);
    fire(listRow("work"), "drop", dt);
    await settle();
    expect(useToast.getState().message).toBe("Couldn't move that note: that note is gone");
  });
});
