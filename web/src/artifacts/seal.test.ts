import { describe, expect, it } from "vitest";

import { BASE_POLICY, artifactPolicy, hostSources, policyFor, removeRefreshMetas, seal, sealedDocument } from "./seal";

describe("policies", () => {
  it.each([
    ["no hosts: the base policy", [], {}, BASE_POLICY],
    [
      "invalid hosts only: still the base policy",
      ["localhost", "10.0.0.1", "intranet"],
      {},
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; form-action 'none'",
    ],
    [
      "hosts sorted, unique, https, valid only",
      ["cdn.b.com", "A.com", "a.com", "127.0.0.1"],
      {},
      "default-src 'none'; script-src 'unsafe-inline' https://a.com https://cdn.b.com; style-src 'unsafe-inline' https://a.com https://cdn.b.com; " +
        "img-src data: blob: https://a.com https://cdn.b.com; font-src data: https://a.com https://cdn.b.com; connect-src https://a.com https://cdn.b.com; form-action 'none'",
    ],
    [
      "eval allowed, no hosts",
      [],
      { allowEval: true },
      "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:; form-action 'none'",
    ],
  ])("%s", (_name, hosts, opts, want) => expect(policyFor(hosts, opts)).toBe(want));

  it("gives artifacts run-time code generation and nothing else more", () => {
    expect(artifactPolicy(["cdn.example.com"])).toContain("script-src 'unsafe-inline' 'unsafe-eval' https://cdn.example.com;");
    expect(artifactPolicy(["cdn.example.com"]).replace(" 'unsafe-eval'", "")).toBe(policyFor(["cdn.example.com"]));
    expect(hostSources(["x.org", " X.org "])).toEqual(["https://x.org"]);
  });
});

/** The srcdoc value of the sealed document, decoded as a parser would. */
function innerOf(sealed: string): string {
  const doc = new DOMParser().parseFromString(sealed, "text/html");
  const frames = doc.querySelectorAll("iframe");
  expect(frames).toHaveLength(1);
  expect(frames[0].getAttribute("sandbox")).toBe("allow-scripts");
  return frames[0].getAttribute("srcdoc") ?? "";
}

describe("seal", () => {
  it.each([
    ["ampersand", "<p>a &amp; b &lt;</p>"],
    ["double quotes", '<p title="x">"quoted"</p>'],
    ["a closing frame tag", "</iframe><p>after</p>"],
    ["an attribute break-out", '"><script>0</script>'],
  ])("keeps the text whole through the srcdoc attribute: %s", (_n, text) => {
    const sealed = seal(text, BASE_POLICY);
    expect(innerOf(sealed)).toBe(`<meta http-equiv="Content-Security-Policy" content="${BASE_POLICY}">${text}`);
    // Nothing of the text escapes into the outer document.
    const outer = new DOMParser().parseFromString(sealed, "text/html");
    expect(outer.querySelectorAll("script")).toHaveLength(0);
    expect(outer.body.children).toHaveLength(1);
  });

  it("puts the policy with no frames of its own on the outer document", () => {
    const sealed = seal("<p>x</p>", BASE_POLICY);
    expect(sealed.startsWith(`<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="${BASE_POLICY}; frame-src 'none'; child-src 'none'"><meta charset="utf-8">`)).toBe(true);
    expect(sealedDocument("<p>x</p>", BASE_POLICY)).toEqual({ html: sealed, policy: `${BASE_POLICY}; frame-src 'none'; child-src 'none'`, sandbox: "allow-scripts" });
  });

  it.each([
    ['<meta http-equiv="refresh" content="0;url=https://evil.example">', ""],
    ["<META HTTP-EQUIV='Refresh' CONTENT='5'>", ""],
    ["<meta http-equiv=refresh content=1>", ""],
    ['<meta content="0" http-equiv=" REFRESH ">', ""],
    ['<meta http-equiv="content-type" content="text/html">', '<meta http-equiv="content-type" content="text/html">'],
    ['<meta name="refresh" content="x">', '<meta name="refresh" content="x">'],
    ['<meta data-x=">" http-equiv="refresh">', ""],
  ])("refresh metas go, others stay: %s", (meta, want) => {
    expect(removeRefreshMetas(`<head>${meta}</head>`)).toBe(`<head>${want}</head>`);
  });
});
