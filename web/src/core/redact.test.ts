import { describe, expect, it } from "vitest";
import { clipForLog, redactSecrets, shortenPaths } from "./redact";

describe("redactSecrets", () => {
  it.each([
    ["https://alice:hunter22@example.com/x", "https://…@example.com/x"],
    ["Authorization: Bearer abcdefgh12345678", "Authorization: Bearer …"],
    ["token=abcdefghij", "token …"],
    ["api_key: 12345678abcd", "api_key …"],
    ["token short", "token short"],
    ["https://x.io/cb?code=abc&state=xyz#frag", "https://x.io/cb?code=…&state=…#frag"],
    ["?access_token=a.b&x=1", "?access_token=…&x=1"],
    ["jwt eyJhbGciOi.eyJzdWIiOiIx.sig-part", "jwt …jwt…"],
    ["key sk-proj12345678abc here", "key sk… here"],
    ["ghp_abcdefghijklmnop", "ghp…"],
    ["xoxb-1234567890-abc", "xoxb…"],
    ["mail me at jane.doe@example.org please", "mail me at …@… please"],
    [`sum ${"a1".repeat(32)} end`, "sum … end"],
    [`id ${"Z".repeat(45)}`, "id …"],
    ["client_secret=abc", "client_secret=…"],
    ["password2=hunter2 db_password: 'x y' newpassword=w", "password2=… db_password: … newpassword=…"],
    ["next=%2Flogin%3Fuser%3Dann%26password%3Dhunter2%26x%3D1", "next=%2Flogin%3Fuser%3Dann%26password%3D…%26x%3D1"],
    ['A0001 LOGIN "ann" "pw one"', 'A0001 LOGIN "ann" …'],
    ["C: a2 login ann hunter2", "C: a2 login ann …"],
    ["the login failed for ann", "the login failed for ann"],
    ["A1 AUTHENTICATE PLAIN AGFubgBodW50ZXIy", "A1 AUTHENTICATE PLAIN …"],
    ["C: dXNlcj1hbm4BYXV0aD1CZWFyZXIgdG9rAQE=", "C: …"],
    ["github_pat_11ABCDEFG0123456789_abcdefghij", "github_pat…"],
    [`bridge ${"0123456789abcdef".repeat(4)} end`, "bridge … end"],
    ["Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic …"],
    ['{"x-goog-api-key":"AIzaSy0123456789abcd"}', '{"x-goog-api-key":"…"}'],
    ["x-goog-api-key: AIzaSyA1234567890abcdef", "x-goog-api-key …"],
    ['"x-api-key": "k-12345678"', '"x-api-key": "…"'],
    ["proxy-authorization=Negotiate", "proxy-authorization=…"],
    ["plain words stay", "plain words stay"],
    ["", ""],
  ])("%s", (input, want) => {
    expect(redactSecrets(input)).toBe(want);
  });
});

describe("shortenPaths", () => {
  it.each([
    ["/Users/me/My Folder/budget.xlsx", "budget.xlsx"],
    ["open /home/u/a.txt now", "open a.txt now"],
    ['read "/tmp/x/y.md", done', 'read "y.md", done'],
    ["(file:///var/data/z.json)", "(z.json)"],
    ["C:\\Users\\me\\doc.docx.", "doc.docx."],
    ["see https://example.com/a/b", "see https://example.com/a/b"],
    ["root is /", "root is …"],
    ["config at /root/.config/halm/x.toml end", "config at x.toml end"],
    ["relative/path stays", "relative/path stays"],
  ])("%s", (input, want) => {
    expect(shortenPaths(input)).toBe(want);
  });
});

describe("clipForLog", () => {
  it("redacts, trims and cuts", () => {
    expect(clipForLog("  short  ")).toBe("short");
    expect(clipForLog("ab ".repeat(20), 10)).toBe("ab ab ab a…");
    expect(clipForLog("write to bob@example.com")).toBe("write to …@…");
  });
});
