import { describe, expect, it } from "vitest";
import { checkPictureFile, markLoaded, OFFLINE, pictureState, picturesOffline, PRIVATE_HOST } from "./images";

describe("remote pictures", () => {
  it.each([
    ["example.com", true],
    ["cdn.images.example.org", true],
    ["8.8.8.8", true],
    // IPv6 literals are refused by the shared host rule, public or not.
    ["[2606:4700::1111]", false],
    ["localhost", false],
    ["app.localhost", false],
    ["printer.local", false],
    ["127.0.0.1", false],
    ["10.1.2.3", false],
    ["172.20.0.1", false],
    ["192.168.1.1", false],
    ["169.254.169.254", false],
    ["100.64.0.1", false],
    ["0.0.0.0", false],
    ["[::1]", false],
    ["[fe80::1]", false],
    ["[fd00::1]", false],
    ["[::ffff:127.0.0.1]", false],
    ["[::ffff:7f00:1]", false],
    ["0x7f000001", false],
    ["intranet", false],
  ])("a picture on %s may load: %s", (host, want) => {
    const state = pictureState("hosts", `https://${host}/cat.png`, false);
    expect(state.kind).toBe("remote");
    expect(state.kind === "remote" && state.state.show === false && state.state.refused === PRIVATE_HOST).toBe(!want);
  });

  it.each([
    ["online", false],
    ["llm-local", false],
    ["offline", true],
  ] as const)("the %s posture keeps web pictures off: %s", (mode, off) => {
    expect(picturesOffline(mode)).toBe(off);
  });

  it("shows a card until loaded, refuses private hosts and the Offline posture, and remembers a load per page", () => {
    const url = "https://example.com/cat.png";
    expect(pictureState("p1", url, false)).toEqual({ kind: "remote", state: { show: false, host: "example.com" } });
    expect(pictureState("p1", "http://127.0.0.1:9/x.png", false)).toEqual({ kind: "remote", state: { show: false, host: "127.0.0.1", refused: PRIVATE_HOST } });
    markLoaded("p1", url);
    expect(pictureState("p1", url, false)).toEqual({ kind: "remote", state: { show: true } });
    expect(pictureState("p2", url, false)).toMatchObject({ state: { show: false } });
    expect(pictureState("p1", url, true)).toEqual({ kind: "remote", state: { show: false, host: "example.com", refused: OFFLINE } });
    expect(pictureState("p1", "data:image/png;base64,AA", true)).toEqual({ kind: "data" });
    expect(pictureState("p1", "javascript:alert(1)", false)).toEqual({ kind: "none" });
    expect(pictureState("p1", "data:text/html,<b>", false)).toEqual({ kind: "none" });
  });

  it.each([
    [{ name: "a.png", size: 10, type: "image/png" }, null],
    [{ name: "a.svg", size: 10, type: "image/svg+xml" }, null],
    [{ name: "big.jpg", size: 20 * 1024 * 1024 + 1, type: "image/jpeg" }, "“big.jpg” is too large to insert (over 20 MB)."],
    [{ name: "page.html", size: 10, type: "text/html" }, "“page.html” is not a picture — choose a PNG, JPEG, GIF, WebP, BMP or SVG file."],
  ])("picked file %j", (f, want) => {
    expect(checkPictureFile(f)).toBe(want);
  });
});
