import { beforeEach, describe, expect, it } from "vitest";
import { allowPictureHost, picturePlan } from "./views";
import { _forgetAllowedHosts } from "./views.test-support";

describe("which pictures the editor draws", () => {
  beforeEach(() => _forgetAllowedHosts());
  it.each([
    ["data:image/png;base64,AAAA", { show: "data:image/png;base64,AAAA" }],
    [`halm-media:${"a".repeat(64)}`, { show: `halm-media:${"a".repeat(64)}` }],
    ["https://pics.example.org/a.png?q=page+text", { remote: "https://pics.example.org/a.png?q=page+text", host: "pics.example.org" }],
    ["http://127.0.0.1:8080/x.png", { remote: "http://127.0.0.1:8080/x.png", host: "127.0.0.1" }],
    ["file:///etc/passwd", { blocked: true }],
    ["javascript:alert(1)", { blocked: true }],
    ["data:text/html,<b>x</b>", { blocked: true }],
    ["relative.png", { blocked: true }],
  ])("%s", (src, plan) => expect(picturePlan(src, "P")).toEqual(plan));

  it("loads a public host once allowed, for that page only; never a local one", () => {
    expect(allowPictureHost("P", "pics.example.org")).toBe(true);
    expect(picturePlan("https://pics.example.org/a.png", "P")).toEqual({ show: "https://pics.example.org/a.png" });
    expect(picturePlan("https://pics.example.org/a.png", "Q")).toMatchObject({ remote: expect.any(String) });
    expect(allowPictureHost("P", "127.0.0.1")).toBe(false);
    expect(allowPictureHost("P", "192.168.1.10")).toBe(false);
    expect(picturePlan("http://127.0.0.1/x.png", "P")).toMatchObject({ remote: expect.any(String) });
  });
});
