import { describe, expect, it } from "vitest";
import { EMPTY_CENTRE, pickNotifications, printableHtml, type Notification } from "./notifications";

const list: Notification[] = ["newest", "middle", "oldest"].map((t) => ({ label: "agent_tools_output_notify_both", title: t, body: `${t} body` }));

describe("which", () => {
  it.each([
    [undefined, ["newest"]],
    ["first", ["newest"]],
    ["Newest", ["newest"]],
    ["last", ["oldest"]],
    ["oldest", ["oldest"]],
    ["all", ["newest", "middle", "oldest"]],
    ["2", ["middle"]],
    [3, ["oldest"]],
    ["4", "(no notification at index 4; only 3 available)"],
    ["0", "(no notification at index 0; only 3 available)"],
  ])("%j", (which, want) => {
    const r = pickNotifications(list, which);
    expect(typeof r === "string" ? r : r.map((n) => n.title)).toEqual(want);
  });
  it("an empty centre", () => expect(pickNotifications([], "all")).toBe(EMPTY_CENTRE));
});

describe("the printable page", () => {
  it("keeps markup in titles and bodies as text", () => {
    const html = printableHtml([{ label: "x", title: "<script>window.canary=1</script>", body: "<img src=x onerror=alert(1)>" }]);
    const doc = new DOMParser().parseFromString(html, "text/html");
    expect(doc.querySelectorAll("script, img")).toHaveLength(0);
    expect(doc.title).toBe("Halm — Notifications");
    expect(doc.querySelector("article h2")!.textContent).toBe("<script>window.canary=1</script>");
  });
});
