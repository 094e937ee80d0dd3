/// <reference types="node" />
// The service tools through the real core's HTTP proxy and multipart upload,
// against a loopback HTTPS service that checks Basic authentication. Only the
// stored connection stands in (the keyring is not reachable from Vitest); the
// upload command is watched on its way to the core, not replaced.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakes, type Fakes } from "../../test/fakes";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { useNetworkModeStore } from "../net/posture";
import { useWorkspaceStore } from "../store/workspaceStore";
import { freshWorkspace } from "../test/workspace";
import { OFFLINE_REFUSAL, serviceToolTable } from "./serviceTools";

const connection = vi.hoisted(() => ({ url: "", email: "ada@example.test", token: "tok-123" }));
const uploads = vi.hoisted(() => [] as Array<Record<string, unknown>>);
vi.mock("../commands/zanu", async (importOriginal) => {
  const real = await importOriginal<typeof import("../commands/zanu")>();
  return {
    ...real,
    serviceUpload: (req: Parameters<typeof real.serviceUpload>[0]) => {
      uploads.push(req as unknown as Record<string, unknown>);
      return real.serviceUpload(req);
    },
  };
});
vi.mock("../mcp", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../mcp")>()),
  readConnection: async () => ({ ...connection }),
}));

let shell: ConsoleShell;
let fakes: Fakes;
beforeAll(async () => {
  fakes = await startFakes({ atlassian: { https: true, email: "ada@example.test", token: "tok-123" } });
  shell = await installConsoleShell();
  connection.url = fakes.urls.atlassian!;
}, 30000);
afterAll(async () => {
  await shell?.remove();
  await fakes?.stop();
});
beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  useNetworkModeStore.setState({ mode: "online" });
  freshWorkspace();
});
afterEach(() => {
  fakes.reset();
  uploads.length = 0;
});

const tool = (name: string) => serviceToolTable().find((t) => t.def.name === `agent_tools_service_${name}`)!;
const call = async (name: string, input: Record<string, unknown>) => {
  const out = await tool(name).dispatch(input, { context: "interactive" });
  return typeof out === "string" && out.startsWith("{") ? (JSON.parse(out) as Record<string, unknown>) : out;
};
const basic = `Basic ${Buffer.from("ada@example.test:tok-123").toString("base64")}`;
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

describe("service calls through the core", () => {
  it("a GET reaches the service with Basic authentication from the connection and JSON accepted", async () => {
    const out = await call("call_both", { service: "atlassian", path: "/rest/api/3/myself" });
    expect(out).toMatchObject({ status: 200, ok: true, method: "GET", url: `${fakes.urls.atlassian}/rest/api/3/myself` });
    expect(JSON.parse((out as { body: string }).body)).toMatchObject({ emailAddress: "ada@example.test" });
    const [req] = fakes.atlassian.log();
    expect(req).toMatchObject({ method: "GET", path: "/rest/api/3/myself" });
    expect(req!.headers).toMatchObject({ authorization: basic, accept: "application/json" });
  });

  it("a POST carries its JSON body, and a given Authorization never replaces the stored one", async () => {
    const out = await call("call_both", { service: "atlassian", method: "POST", path: "/rest/api/3/issue", body: { fields: { summary: "Hi" } }, headers: { Authorization: "Basic evil" } });
    expect(out).toMatchObject({ status: 201, ok: true });
    const [req] = fakes.atlassian.log();
    expect(req!.headers).toMatchObject({ authorization: basic, "content-type": "application/json" });
    expect(JSON.parse(req!.body)).toEqual({ fields: { summary: "Hi" } });
  });

  it("Offline refuses before any request", async () => {
    useNetworkModeStore.setState({ mode: "offline" });
    expect(await call("call_both", { service: "atlassian", path: "/rest/api/3/myself" })).toBe(OFFLINE_REFUSAL);
    expect(await call("upload_both", { service: "atlassian", path: "/rest/api/3/issue/HALM-1/attachments", image_ref: "x#img1" })).toBe(OFFLINE_REFUSAL);
    expect(fakes.atlassian.log()).toEqual([]);
  });

  it("uploads a document's image as one file with the no-check token, and the core checks the certificate even here", async () => {
    const id = useWorkspaceStore.getState().currentPackId;
    useWorkspaceStore.setState((s) => ({
      packs: { ...s.packs, [id]: { ...s.packs[id]!, content: { type: "doc", content: [{ type: "image", attrs: { src: `data:image/png;base64,${PNG}`, alt: "Team Photo!" } }] } } },
    }));
    const out = await call("upload_both", { service: "atlassian", path: "/rest/api/3/issue/HALM-1/attachments", image_ref: `${id}#img1` });
    expect(uploads).toEqual([
      {
        url: `${fakes.urls.atlassian}/rest/api/3/issue/HALM-1/attachments`,
        headers: { Authorization: basic, Accept: "application/json", "X-Atlassian-Token": "no-check" },
        filename: "team-photo-1.png",
        mime: "image/png",
        dataB64: PNG,
      },
    ]);
    // Uploads are always verified, loopback or not: the fake's own certificate is refused before a byte of the file goes.
    expect(out).toMatch(/^\(request failed: send: SSL certificate problem: self-signed certificate/);
    expect(fakes.atlassian.log()).toEqual([]);
  });

  it.each([
    ["slide1#img1", "(the deck on screen has no image \"slide1#img1\" — agent_tools_canvas_context_slides_list_images_both lists them)"],
    ["nope#img1", '(no document with id "nope")'],
    ["plain", '(image_ref must be "<doc id>#img<n>" or "slide<n>#img<m>")'],
  ])("image_ref %s", async (ref, want) => {
    expect(await call("upload_both", { service: "atlassian", path: "/x", image_ref: ref })).toBe(want);
    expect(uploads).toEqual([]);
  });
});
