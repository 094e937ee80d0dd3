import { afterEach, describe, expect, it, vi } from "vitest";

const runs: unknown[] = [];
vi.mock("../prompt", async (importOriginal) => {
  const real = await importOriginal<typeof import("../prompt")>();
  return { ...real, promptLane: () => ({ ...real.promptLane(), runForeground: (req: unknown) => void runs.push(req) }) };
});

const { wirePromptRouter } = await import("./promptRouting");
const { slideActionById } = await import("../slides/actions");

let unwire: (() => void) | null = null;
afterEach(() => {
  unwire?.();
  unwire = null;
  runs.length = 0;
});

describe("the prompt routing's hand-offs", () => {
  it("hands the deck's add-slide action to the foreground run, and stops when unwired", () => {
    const add = slideActionById("slides.insert_slide")!;
    unwire = wirePromptRouter();
    expect(add.run({ layout: "title", topic: "pricing" })).toMatchObject({ kind: "acted" });
    expect(runs).toEqual([{ prompt: "Add a title slide about pricing" }]);
    unwire();
    unwire = null;
    expect(add.run({ topic: "pricing" })).toMatchObject({ kind: "tell" });
    expect(runs).toHaveLength(1);
  });
});
