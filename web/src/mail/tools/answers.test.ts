import { describe, expect, it } from "vitest";
import { asksAboutMailContent, unreadMailNote } from "../../agent/loop/mailNote";
import { agentNameProblem, applyDraftEdits, attachmentClaim, htmlToText, previewOf, safeFileName, sendsAsHtml, stripAgentTags, withFooter } from "./answers";

describe("the agent name check", () => {
  it.each([
    ["", "agent_name is empty"],
    ["   ", "agent_name is empty"],
    [undefined, "agent_name is empty"],
    ["x".repeat(65), "agent_name >64 chars"],
    ["a\nb", "agent_name contains CR/LF"],
    ["a\rb", "agent_name contains CR/LF"],
    ["bøt", "agent_name has non-printable-ASCII chars"],
    ["a\tb", "agent_name has non-printable-ASCII chars"],
    ["  mail-bot  ", null],
    ["x".repeat(64), null],
  ])("%j → %j", (v, why) => expect(agentNameProblem(v)).toBe(why));
});

describe("previews", () => {
  it("marks a cut preview and names the read that gives the message", () => {
    expect(previewOf({ id: "42", snippet: "Your code is", snippetTruncated: true })).toEqual({
      preview: 'Your code is… [CUT — NOT the message] Read it: agent_tools_email_inbox_fetch_both id="42"',
      preview_truncated: true,
    });
    // Only an explicit false is a whole preview.
    expect(previewOf({ id: "1", snippet: "Hi", snippetTruncated: undefined as unknown as boolean }).preview_truncated).toBe(true);
    expect(previewOf({ id: "1", snippet: "Hi", snippetTruncated: false })).toEqual({ preview: "Hi", preview_truncated: false });
  });
});

describe("the content-question detector", () => {
  it.each([
    ["what's my verification code from the bank?", true],
    ["what did Ann say about the budget?", true],
    ["summarise the email from Bob", true],
    ["according to that email, when is the launch?", true],
    ["read it", true],
    ["tell me what the reply said", true],
    ["what is the tracking number of my parcel", true],
    ["find the invoice total", true],
    ["which emails came from Ann this week?", false],
    ["how many unread messages do I have", false],
  ])("%s → %s", (prompt, want) => expect(asksAboutMailContent(prompt)).toBe(want));

  it("counts the searches in the host note", () => {
    expect(unreadMailNote(1)).toMatch(/^\(Host note: you searched the mailbox once and found matching messages, but READ none of them — every preview you were shown was CUT/);
    expect(unreadMailNote(3)).toContain("searched the mailbox 3 times");
  });
});

describe("the promised-attachment detector", () => {
  it.each([
    ["Please find attached the report.", "Please find attached"],
    ["I've attached the slides", "I've attached"],
    ["Attached is the invoice", "Attached is"],
    ["I am attaching the draft", "I am attaching"],
    ["See the attached file", "See the attached"],
    ["The contract is attached.", "is attached"],
    ["Enclosed are the forms", "Enclosed are"],
    ["I'm sending it as an attachment", "as an attachment"],
    ["The label is attached to the box", null],
    ["The note is attached with tape", null],
    ["Files are attached in the portal", null],
    ["Our team is attached on this project", null],
    ["No files today, just a hello", null],
  ])("%s → %j", (body, phrase) => expect(attachmentClaim(body)).toBe(phrase));
});

describe("headless sends", () => {
  it("strips leading agent tags from a subject", () => {
    expect(stripAgentTags("[agent:bot] [agent:x] Weekly report")).toBe("Weekly report");
    expect(stripAgentTags("Re: [agent:bot] hi")).toBe("Re: [agent:bot] hi");
  });

  it.each([
    ["<p>Hello</p>", undefined, true],
    ["<div>Hi<br>there", undefined, true],
    ["<b>not closed", undefined, false],
    ["Hello <p>x</p>", undefined, false],
    ["<p>Hello</p>", "text", false],
    ["plain", "html", true],
  ])("%s (format %s) is HTML: %s", (body, format, html) => expect(sendsAsHtml(body, format)).toBe(html));

  it("adds the footer to both forms", () => {
    expect(withFooter("Hi\n\n", "bot", false)).toBe('Hi\n\n— sent autonomously by Halm agent "bot" [hop=1]');
    expect(withFooter("<html><body><p>Hi</p></body></html>", "b<t", true)).toBe(
      '<html><body><p>Hi</p><p style="font-size:11px;color:#888">— sent autonomously by Halm agent &quot;b&lt;t&quot; [hop=1]</p></body></html>',
    );
  });

  it("turns HTML into text", () => {
    const html = `<style>p{}</style><script>x()</script><!-- c --><h1>Title</h1><p>One &amp; two&nbsp;&#x263A;</p><ul><li>a</li><li>b</li></ul><p>line<br>break</p>\n\n\n\n<div>end</div>   `;
    expect(htmlToText(html)).toBe("Title\nOne & two ☺\n\n• a\n• b\nline\nbreak\n\nend");
  });
});

describe("draft edits", () => {
  it.each([
    ["zero occurrences", "Hello Ann", [{ old_string: "Bob", new_string: "Ann" }], "Hello Ann", 0, ["edit 1: old_string not found in the draft"]],
    ["one occurrence", "Hello Bob", [{ old_string: "Bob", new_string: "Ann" }], "Hello Ann", 1, []],
    ["two occurrences", "Bob and Bob", [{ old_string: "Bob", new_string: "Ann" }], "Bob and Bob", 0, ["edit 1: old_string occurs more than once — include more context"]],
    ["in order", "a b", [{ old_string: "a", new_string: "c" }, { old_string: "c b", new_string: "done" }], "done", 2, []],
  ])("%s", (_label, body, edits, want, applied, skipped) => {
    expect(applyDraftEdits(body, edits)).toEqual({ body: want, applied, skipped });
  });
});

describe("file names from the model", () => {
  it.each([
    ["../../etc/passwd", "passwd"],
    ["re\r\nBcc: x@y.z.pdf", "reBcc: x@y.z.pdf"],
    ["C:\\tmp\\q.docx", "q.docx"],
    ["", "document"],
    ["...", "document"],
  ])("%j → %j", (given, want) => expect(safeFileName(given)).toBe(want));
});
