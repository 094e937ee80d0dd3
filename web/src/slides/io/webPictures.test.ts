/// <reference types="node" />
// Web pictures for an export through the real core's page fetch, against a
// loopback picture host on the one address the fetch allows in test mode.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../../test/consoleInvoke";
import { IMAGE_REASONS } from "./pptx";
import { PICTURE_MAX_BYTES, webPictureFetcher } from "./webPictures";

const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

let shell: ConsoleShell;
let host: Server;
let origin = "";

beforeAll(async () => {
  host = createServer((req, res) => {
    const path = req.url ?? "/";
    if (path === "/ok.png") return res.writeHead(200, { "content-type": "image/png" }).end(PNG);
    if (path === "/typed.png") return res.writeHead(200, { "content-type": "image/jpeg; charset=binary" }).end(PNG);
    if (path === "/refused.png") return res.writeHead(403, { "content-type": "text/plain" }).end("no");
    if (path === "/page.png") return res.writeHead(200, { "content-type": "text/html" }).end("<p>not a picture</p>");
    if (path === "/big.png") return res.writeHead(200, { "content-type": "image/png" }).end(Buffer.alloc(PICTURE_MAX_BYTES + 1024));
    if (path === "/home.png") return res.writeHead(302, { location: `http://127.0.0.1:${(host.address() as AddressInfo).port}/ok.png` }).end();
    if (path === "/slow.png") return void setTimeout(() => res.writeHead(200, { "content-type": "image/png" }).end(PNG), 3000);
    res.writeHead(404).end();
  });
  await new Promise<void>((resolve) => host.listen(0, "127.0.0.2", resolve));
  origin = `http://127.0.0.2:${(host.address() as AddressInfo).port}`;
  shell = await installConsoleShell({ env: { HALM_TEST_MODE: "1" } });
}, 30000);
afterAll(async () => {
  await shell?.remove();
  await new Promise((resolve) => host?.close(resolve));
});

describe("web pictures through the core", () => {
  it("embeds a picture as a data URL of its type", async () => {
    const fetch = webPictureFetcher();
    expect(await fetch(`${origin}/ok.png`)).toEqual({ dataUrl: `data:image/png;base64,${PNG.toString("base64")}` });
    expect(await fetch(`${origin}/typed.png`)).toEqual({ dataUrl: `data:image/jpeg;base64,${PNG.toString("base64")}` });
  }, 30000);

  it.each<[string, string, string]>([
    ["a refusing host", "/refused.png", IMAGE_REASONS.refused],
    ["a page instead of a picture", "/page.png", IMAGE_REASONS.notPicture],
    ["a picture past 20 MB", "/big.png", IMAGE_REASONS.tooLarge],
    ["a redirect to this machine", "/home.png", IMAGE_REASONS.unreachable],
  ])("says why for %s", async (_n, path, reason) => {
    const r = await webPictureFetcher()(`${origin}${path}`);
    expect(r).toMatchObject({ reason });
  }, 30000);

  it("gives up on a slow host after its own limit, and on every picture once the export's is spent", async () => {
    const fetch = webPictureFetcher({ eachMs: 500, allMs: 1200 });
    expect(await fetch(`${origin}/slow.png`)).toEqual({ reason: IMAGE_REASONS.timeout, detail: "1 s" });
    expect(await fetch(`${origin}/slow.png`)).toMatchObject({ reason: IMAGE_REASONS.timeout });
    await new Promise((r) => setTimeout(r, 300));
    expect(await fetch(`${origin}/ok.png`)).toEqual({ reason: IMAGE_REASONS.timeout, detail: "1 s in all" });
  }, 30000);
});
