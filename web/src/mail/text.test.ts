import { describe, expect, it } from "vitest";
import { normaliseListing } from "./client";
import { snippetText } from "./text";

describe("snippets read as text", () => {
  it.each<[string, string, string]>([
    ["an HTML-only body", '<p>Look at this</p><img src="https://example.com/a.png" alt="">', "Look at this"],
    ["a peek cut inside a tag", "<div>Hello <b>there</b></div><a href=\"https://exa", "Hello there"],
    ["entities", "<p>Fish &amp; chips &lt;today&gt; &#8364;5&nbsp;each</p>", "Fish & chips <today> €5 each"],
    ["white space", "<p>one\n\n   two</p>\t<p>three</p>", "one two three"],
    ["script, style, head and comments", "<html><head><title>News</title><style>p{color:red}</style></head><body><!-- x --><script>alert(1)</script><p>Body</p>", "Body"],
    ["a peek cut inside a style", "<p>Hi</p><style>.a { color: red; }", "Hi"],
    ["a peek cut inside a comment", "<p>Hi</p><!-- tracking", "Hi"],
    ["a doctype", "<!DOCTYPE html><html><body>Welcome", "Welcome"],
    ["plain text with an address", "Write to Ann <ann@example.com> if a < b", "Write to Ann <ann@example.com> if a < b"],
    ["plain text with an entity-like word", "Q&A:  two  blanks", "Q&A:  two  blanks"],
  ])("%s", (_name, peek, text) => {
    expect(snippetText(peek)).toBe(text);
  });

  it("a listing's rows carry the text, other fields unchanged", () => {
    const row = { id: "7", subject: "S", snippet: "<p>Look at this</p><img src=", snippetTruncated: true };
    expect(normaliseListing({ threads: [row], total: 1 }).threads).toEqual([{ ...row, snippet: "Look at this" }]);
    expect(normaliseListing([row]).threads[0].snippet).toBe("Look at this");
  });
});
