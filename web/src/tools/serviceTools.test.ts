import { describe, expect, it } from "vitest";
import { bareHost, cutBody, mergeHeaders, serviceUrl, uploadName } from "./serviceTools";

describe("service addresses", () => {
  it.each([
    ["acme.atlassian.net", "/rest/api/3/myself", { url: "https://acme.atlassian.net/rest/api/3/myself" }],
    ["acme.atlassian.net", "/rest/api/3/search?jql=a%3Db", { url: "https://acme.atlassian.net/rest/api/3/search?jql=a%3Db" }],
    ["127.0.0.1:8443", "/x", { url: "https://127.0.0.1:8443/x" }],
    ["acme.atlassian.net", "rest/api", { error: 'path must start with "/" (and not "//"): "rest/api"' }],
    ["acme.atlassian.net", "//evil.example/x", { error: 'path must start with "/" (and not "//"): "//evil.example/x"' }],
    ["acme.atlassian.net", "/\\evil.example", { error: 'path must start with "/" (and not "//"): "/\\\\evil.example"' }],
    ["acme.atlassian.net", "/a b", { error: "path must not hold spaces or control characters" }],
    ["acme.atlassian.net", "@evil.example/x", { error: 'path must start with "/" (and not "//"): "@evil.example/x"' }],
  ])("%s + %s", (host, path, want) => expect(serviceUrl(host, path)).toEqual(want));

  it("a host given with a user part never carries it to the address", () => {
    expect(serviceUrl("user@evil.example", "/x")).toEqual({ error: "the address must stay on user@evil.example" });
  });

  it.each([
    ["https://acme.atlassian.net/", "acme.atlassian.net"],
    ["acme.atlassian.net", "acme.atlassian.net"],
    ["", null],
    [undefined, null],
  ])("host of %j", (url, want) => expect(bareHost(url)).toBe(want));
});

describe("service headers", () => {
  const auth = { Authorization: "Basic abc", Accept: "application/json" };
  it.each([
    [{ authorization: "Bearer x", Cookie: "s=1", HOST: "evil" }, false, auth],
    [{ accept: "text/plain" }, false, { Authorization: "Basic abc", accept: "text/plain" }],
    [{ "X-Evil": "a\r\nAuthorization: b" }, false, auth],
    [{ "Bad Name": "x" }, false, auth],
    [{}, true, { ...auth, "Content-Type": "application/json" }],
    [{ "content-type": "text/plain" }, true, { ...auth, "content-type": "text/plain" }],
    ["not an object", false, auth],
  ])("given %j (body %s)", (given, body, want) => expect(mergeHeaders(auth, given, body)).toEqual(want));
});

describe("service answers", () => {
  it("cuts long bodies with their count", () => {
    expect(cutBody("abcdef", 4)).toBe("abcd…[truncated 2 chars]");
    expect(cutBody("abc", 4)).toBe("abc");
  });
  it.each([
    ["Team Photo!", 2, "image/png", "team-photo-2.png"],
    ["", 1, "image/jpeg", "image-1.jpg"],
    ["x".repeat(60), 3, "image/svg+xml", `${"x".repeat(40)}-3.svg`],
  ])("upload name of %j", (alt, n, mime, want) => expect(uploadName(alt, n, mime)).toBe(want));
});
