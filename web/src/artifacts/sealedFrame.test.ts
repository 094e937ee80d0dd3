import { describe, expect, it, vi } from "vitest";

import { mountSealedFrame, policyProblem, reserveFrame, sourceInsideFrame, type SealedFrameTransport } from "./sealedFrame";

function fakeTransport() {
  const open = new Map<string, { html: string; policy: string }>();
  let n = 0;
  const t: SealedFrameTransport & { open: ReturnType<typeof vi.fn>; close: ReturnType<typeof vi.fn> } = {
    open: vi.fn(async (html: string, policy: string) => {
      const url = `halm-sealed://frame/${++n}`;
      open.set(url, { html, policy });
      return url;
    }),
    close: vi.fn(async (url: string) => {
      open.delete(url);
      return null;
    }),
  };
  return { t, open };
}

// A frame that notes every attribute taken off it (an emptied frame loses its src).
function trackedFrame() {
  const frame = document.createElement("iframe");
  const removed: string[] = [];
  const remove = frame.removeAttribute.bind(frame);
  frame.removeAttribute = (n: string) => {
    removed.push(n);
    remove(n);
  };
  return { frame, removed };
}

describe("mountSealedFrame", () => {
  it("sandboxes before loading, and closing empties the frame and drops the document once", async () => {
    const { t, open } = fakeTransport();
    const frame = document.createElement("iframe");
    let sandboxAtOpen: string | null = null;
    t.open.mockImplementationOnce(async (html: string, policy: string) => {
      sandboxAtOpen = frame.getAttribute("sandbox");
      open.set("halm-sealed://frame/a", { html, policy });
      return "halm-sealed://frame/a";
    });
    const h = await mountSealedFrame(frame, { html: "<p>x</p>", policy: "default-src 'none'" }, { transport: t });
    expect(sandboxAtOpen).toBe("allow-scripts");
    expect(frame.getAttribute("src")).toBe("halm-sealed://frame/a");
    h.close();
    h.close();
    await Promise.resolve();
    expect(frame.hasAttribute("src")).toBe(false);
    expect(t.close).toHaveBeenCalledTimes(1);
    expect(open.size).toBe(0);
  });

  // A view showing a new document in the same frame closes the old one first;
  // the frame must go from the old document straight to the new one, never
  // through an emptied frame whose blank load could win over the new one.
  it.each([
    ["the new one shows", "shown"],
    ["the new one is abandoned", "aborted"],
    ["the core refuses the new one", "refused"],
  ])("a frame's document replaced in the same task: %s", async (_name, end) => {
    const { t } = fakeTransport();
    const { frame, removed } = trackedFrame();
    const old = await mountSealedFrame(frame, { html: "<p>old</p>", policy: "default-src 'none'" }, { transport: t });
    let answer!: (url: string) => void;
    let refuse!: (e: Error) => void;
    t.open.mockImplementationOnce(() => new Promise<string>((res, rej) => ((answer = res), (refuse = rej))));
    const ctl = new AbortController();
    old.close();
    const next = mountSealedFrame(frame, { html: "<p>new</p>", policy: "default-src 'none'" }, { transport: t, signal: ctl.signal });
    await Promise.resolve();
    await Promise.resolve();
    expect(removed).toEqual([]);
    expect(frame.getAttribute("src")).toBe(old.url);
    if (end === "shown") {
      answer("halm-sealed://frame/new");
      await expect(next).resolves.toMatchObject({ url: "halm-sealed://frame/new" });
      expect(frame.getAttribute("src")).toBe("halm-sealed://frame/new");
      expect(removed).toEqual([]);
    } else {
      if (end === "aborted") {
        ctl.abort();
        answer("halm-sealed://frame/new");
      } else refuse(new Error("sealed frame: refused"));
      await expect(next).rejects.toThrow();
      // Nothing new came, so the closed document does not stay on show.
      expect(frame.hasAttribute("src")).toBe(false);
    }
  });

  // A view that reads media and renders before it mounts starts its mount
  // tasks later; the frame it reserved keeps the old document meanwhile.
  it.each([
    ["the new one shows", true],
    ["no new one comes", false],
  ])("a frame reserved while its next document is built: %s", async (_name, comes) => {
    const { t } = fakeTransport();
    const { frame, removed } = trackedFrame();
    const old = await mountSealedFrame(frame, { html: "<p>old</p>", policy: "default-src 'none'" }, { transport: t });
    old.close();
    const release = reserveFrame(frame);
    await new Promise((r) => setTimeout(r, 0));
    expect(removed).toEqual([]);
    expect(frame.getAttribute("src")).toBe(old.url);
    if (comes) {
      const next = mountSealedFrame(frame, { html: "<p>new</p>", policy: "default-src 'none'" }, { transport: t });
      release();
      release();
      const h = await next;
      expect(frame.getAttribute("src")).toBe(h.url);
      expect(removed).toEqual([]);
    } else {
      release();
      expect(frame.hasAttribute("src")).toBe(false);
    }
  });

  it("closes a document whose frame went away before the core answered", async () => {
    const { t, open } = fakeTransport();
    const frame = document.createElement("iframe");
    const ctl = new AbortController();
    const pending = mountSealedFrame(frame, { html: "<p>x</p>", policy: "default-src 'none'", sandbox: "" }, { transport: t, signal: ctl.signal });
    ctl.abort();
    await expect(pending).rejects.toThrow(/unmounted/);
    await Promise.resolve();
    expect(open.size).toBe(0);
    expect(frame.hasAttribute("src")).toBe(false);
    expect(frame.getAttribute("sandbox")).toBe("");
  });

  it.each([
    ["default-src 'none'\r\nX-Injected: 1", "the policy holds a line break"],
    ["default-src 'none'\n", "the policy holds a line break"],
    [`default-src ${"x".repeat(8 * 1024)}`, "the policy is over 8 KiB"],
    ["default-src 'none'", null],
  ])("policy %#: %s", async (policy, problem) => {
    expect(policyProblem(policy)).toBe(problem);
    if (problem) {
      const { t } = fakeTransport();
      await expect(mountSealedFrame(document.createElement("iframe"), { html: "", policy }, { transport: t })).rejects.toThrow(problem);
      expect(t.open).not.toHaveBeenCalled();
    }
  });
});

describe("sourceInsideFrame", () => {
  // Windows as chains of parents: only identity and .parent matter here.
  function chain(depth: number, top: object) {
    const own = { parent: top } as unknown as Window;
    let w = own;
    for (let i = 0; i < depth; i++) w = { parent: w } as unknown as Window;
    return { own, deepest: w };
  }
  const top = {} as { parent?: unknown };
  top.parent = top;

  it.each([
    ["the frame's own window", 0, true],
    ["a window eight steps inside", 8, true],
    ["a window nine steps inside", 9, false],
  ])("%s", (_n, depth, want) => {
    const { own, deepest } = chain(depth, top);
    const frame = { contentWindow: own } as unknown as HTMLIFrameElement;
    expect(sourceInsideFrame(frame, deepest)).toBe(want);
  });

  it("refuses a window outside the frame, and any source when the frame has no window", () => {
    const { own } = chain(0, top);
    const other = chain(2, top).deepest;
    expect(sourceInsideFrame({ contentWindow: own } as unknown as HTMLIFrameElement, other)).toBe(false);
    expect(sourceInsideFrame({ contentWindow: null } as unknown as HTMLIFrameElement, own)).toBe(false);
    expect(sourceInsideFrame({ contentWindow: own } as unknown as HTMLIFrameElement, null)).toBe(false);
  });
});
