import { describe, expect, it } from "vitest";
import type { ThreadSummary } from "../commands/email";
import { attachRefusal, composeOver, emptyCompose, folderClass, forwardBody, keptView, mailDateText, mergePageOne, parseAiCompose, replyFields, smartFilterOf, unreadCounts } from "./model";

const t = (id: number, over: Partial<ThreadSummary> = {}): ThreadSummary => ({
  id: String(id),
  subject: `Subject ${id}`,
  participants: ["Ann <ann@example.com>"],
  lastDate: "",
  snippet: "",
  snippetTruncated: false,
  unread: false,
  labels: [],
  messageCount: 1,
  ...over,
});

describe("smart filters", () => {
  it.each<[string, Partial<ThreadSummary>, string]>([
    ["forums label", { labels: ["CATEGORY_FORUMS"] }, "forums"],
    ["promotions label", { labels: ["category_promotions"] }, "newsletters"],
    ["updates label", { labels: ["category_updates"] }, "receipts"],
    ["invoice subject", { subject: "Your invoice for May" }, "receipts"],
    ["dollar amount", { subject: "Paid $12.50" }, "receipts"],
    ["digest", { subject: "The weekly digest" }, "newsletters"],
    ["tool sender", { participants: ["GitHub <notifications@github.com>"] }, "forums"],
    ["noreply sender", { participants: ["<no-reply@shop.example>"] }, "forums"],
    ["bounce local part", { participants: ["bounce@lists.example"] }, "forums"],
    ["unread person", { unread: true }, "needs-reply"],
    ["read person", {}, "inbox"],
  ])("%s", (_n, over, want) => expect(smartFilterOf(t(1, over))).toBe(want));

  it("counts unread per filter, the inbox counting all", () => {
    const c = unreadCounts([t(1, { unread: true }), t(2, { unread: true, subject: "receipt" }), t(3, { subject: "receipt" })]);
    expect(c).toEqual({ inbox: 2, "needs-reply": 1, receipts: 1, newsletters: 0, forums: 0 });
  });
});

describe("folder classes", () => {
  it.each<[string, string, string | null]>([
    ["INBOX", "/", "Inbox"],
    ["[Gmail]/Sent Mail", "/", "Sent"],
    ["Drafts", ".", "Drafts"],
    ["INBOX.Deleted Items", ".", "Trash"],
    ["Junk", "/", "Spam"],
    ["Archive", "/", "Archive"],
    ["[Gmail]/Starred", "/", "Starred"],
    ["Projects/Sentinel", "/", "Sent"],
    ["Receipts", "/", null],
  ])("%s", (name, delimiter, want) => expect(folderClass({ name, delimiter })).toBe(want));
});

describe("page 1 over the shown list", () => {
  it("keeps older threads below the answer and drops ghosts newer than its last thread", () => {
    const shown = [t(10), t(9), t(8), t(7), t(6), t(5)];
    // 9 was deleted on the server: it is newer than the answer's last (7) yet absent.
    const merged = mergePageOne(shown, [t(11), t(10), t(8), t(7)]);
    expect(merged.map((x) => x.id)).toEqual(["11", "10", "8", "7", "6", "5"]);
  });
  it("replaces when the answer is as long as the list", () => {
    expect(mergePageOne([t(2), t(1)], [t(3), t(2)]).map((x) => x.id)).toEqual(["3", "2"]);
  });
});

describe("replies and forwards", () => {
  it("threads a reply only under a real Message-ID", () => {
    const src = { subject: "Plans", participants: ["Ann <ann@example.com>", "me@example.com", "Bob <bob@example.com>"] };
    expect(replyFields({ ...src, messageId: "<abc@example.com>" }, false)).toMatchObject({ to: "Ann <ann@example.com>", subject: "Re: Plans", inReplyTo: "<abc@example.com>", references: "<abc@example.com>", cc: "" });
    for (const bad of ["", "42", "thread-42"]) expect(replyFields({ ...src, messageId: bad }, false)).toMatchObject({ inReplyTo: "", references: "" });
    expect(replyFields({ ...src, subject: "RE: Plans" }, true, ["me@example.com"])).toMatchObject({ subject: "RE: Plans", cc: "Bob <bob@example.com>" });
  });
  it("quotes the original below an empty top for the reply, and names the message it answers", () => {
    const r = replyFields({ subject: "Plans", participants: ["Ann <ann@example.com>"], text: "Lunch at 1?\r\n> earlier\r\n", date: "Mon, 1 Jan 2024", folder: "INBOX", uid: "42" }, false);
    expect(r.body).toBe("\n\nOn Mon, 1 Jan 2024, Ann <ann@example.com> wrote:\n> Lunch at 1?\n>> earlier");
    expect(r.answers).toEqual({ folder: "INBOX", uid: "42" });
    expect(replyFields({ subject: "S", participants: ["a@x.com"] }, false)).toMatchObject({ body: "", answers: null });
  });
  it("forwards the text body, else the snippet marked as cut", () => {
    expect(forwardBody({ from: "Ann", subject: "S", lastDate: "D", text: "Body" })).toBe("\n---------- Forwarded message ----------\nFrom: Ann\nSubject: S\nDate: D\n\nBody");
    expect(forwardBody({ from: "Ann", subject: "S", lastDate: "D", snippet: "Peek", snippetTruncated: true }).endsWith("Peek… [CUT — NOT the message]")).toBe(true);
  });
});

describe("AI output into compose", () => {
  it.each<[string, string, object]>([
    ["fenced json", 'Here:\n```json\n{"to":"a@x.com","subject":"Hi","body":"Hello"}\n```', { to: "a@x.com", subject: "Hi", body: "Hello" }],
    ["braces in prose", 'Sure — {"body": "Thanks!"} done', { body: "Thanks!" }],
    ["header lines", "To: b@x.com\nSubject: Lunch\n\nSee you at noon.\nB", { to: "b@x.com", subject: "Lunch", body: "See you at noon.\nB" }],
    ["json without fields is prose", '{"note": 1}', { body: '{"note": 1}' }],
    ["plain text", "Just a body.", { body: "Just a body." }],
  ])("%s", (_n, text, want) => expect(parseAiCompose(text)).toEqual(want));
});

describe("compose over an open draft", () => {
  const open = { ...emptyCompose(), to: "a@x.com", subject: "S", body: "typed", attachments: [{ filename: "f", mimeType: "t", contentBase64: "AA==" }] };
  it("patches the given fields when no mode and the same recipient", () => {
    expect(composeOver(open, { subject: "T" })).toMatchObject({ to: "a@x.com", subject: "T", body: "typed", attachments: open.attachments });
  });
  it.each<[string, object]>([
    ["a reply", { mode: "reply", to: "a@x.com", subject: "Re: S" }],
    ["another recipient", { to: "b@x.com" }],
  ])("resets for %s and drops the attachments", (_n, fields) => {
    const r = composeOver(open, fields);
    expect(r.body).toBe("");
    expect(r.attachments).toEqual([]);
  });
});

it("refuses an attachment that passes 25 MiB in all", () => {
  const held = [{ contentBase64: "A".repeat((24 * 1024 * 1024 * 4) / 3) }]; // 24 MiB decoded
  const oneMib = "A".repeat(Math.floor((1024 * 1024 * 4) / 3)); // just under 1 MiB decoded
  expect(attachRefusal(held, "fits.bin", oneMib)).toBeNull();
  expect(attachRefusal(held, "big.bin", `${oneMib}AAAA`)).toBe('"big.bin" would push the message over the 25MB attachment limit — not added.');
});

it("the send function's audit preview hides the Bcc addresses and the attachments", async () => {
  const { inputPreview } = await import("../actions/registry");
  const { sendFunction } = await import("./register");
  const preview = inputPreview({ to: "a@x.com", bcc: "secret-boss@x.com", body: "hi", attachments: [{ filename: "f", mimeType: "t", contentBase64: "QUJD" }] }, sendFunction.secretKeys);
  expect(preview).toContain("a@x.com");
  expect(preview).not.toContain("secret-boss");
  expect(preview).not.toContain("QUJD");
});

describe("what a mail page keeps and shows", () => {
  it.each<[unknown, object | null]>([
    [{ view: "inbox", currentFolder: "Archive", filter: "receipts" }, { currentFolder: "Archive", filter: "receipts" }],
    [{ currentFolder: "INBOX", filter: "nonsense" }, { currentFolder: "INBOX", filter: "inbox" }],
    [{ view: "inbox", threads: [] }, null],
    [null, null],
  ])("keeps %j as %j", (content, kept) => expect(keptView(content)).toEqual(kept));

  const now = new Date(2024, 5, 14, 15, 0).getTime();
  it.each<[string, string]>([
    [new Date(2024, 5, 14, 14, 48).toString(), "12 minutes ago"],
    [new Date(2024, 5, 14, 11, 0).toString(), "4 hours ago"],
    [new Date(2024, 5, 14, 8, 5).toString(), "8:05 AM"],
    [new Date(2024, 5, 13, 9, 30).toString(), "Yesterday 9:30 AM"],
    [new Date(2024, 5, 10, 9, 30).toString(), "Monday 9:30 AM"],
    [new Date(2024, 0, 2, 9, 30).toString(), "Jan 2"],
    [new Date(2023, 0, 2, 9, 30).toString(), "Jan 2, 2023"],
    ["not a date", "not a date"],
  ])("shows %s as %s", (date, shown) => expect(mailDateText(date, now, "en-US")).toBe(shown));
});
