import { describe, expect, it } from "vitest";

import { isValidPublicHost } from "./hosts";

describe("hosts an artifact may be allowed to reach", () => {
  it.each([
    ["0x7f.1", false, "loopback in hexadecimal parts"],
    ["2130706433", false, "loopback as one number"],
    ["0177.0.0.1", false, "loopback in octal"],
    ["127.1", false, "loopback with the last part filling three bytes"],
    ["172.31.255.255", false, "top of 172.16/12"],
    ["172.32.0.1", true, "just past 172.16/12"],
    ["100.64.0.1", false, "shared address space"],
    ["09.1.1.1", false, "octal part with a 9"],
    ["224.0.0.1", false, "multicast"],
    ["255.255.255.255", false, "broadcast"],
    ["240.1.2.3", false, "reserved"],
    ["223.255.255.254", true, "last public block below multicast"],
    ["8.8.8.8", true, "a public address"],
    ["256.1.1.1", false, "a part out of range"],
    ["a.localhost", false, "a localhost name"],
    ["intranet", false, "a single label"],
    ["[::1]", false, "an IPv6 literal"],
    ["host:80", false, "a port"],
    ["cdn.example.com/x", false, "a path"],
    ["-bad.example.com", false, "a leading dash"],
    ["  CDN.Example.COM ", true, "a public name, trimmed and lower-cased"],
  ])("%s → %s (%s)", (host, ok) => expect(isValidPublicHost(host)).toBe(ok));
});
