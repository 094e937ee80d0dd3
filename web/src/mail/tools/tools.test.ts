import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MailMessage, ThreadSummary } from "../../commands/email";

const client = vi.hoisted(() => ({
  searchFolder: vi.fn(),
  getMessage: vi.fn(),
  getThread: vi.fn(),
  listFolders: vi.fn(),
  sendDraft: vi.fn(),
}));
vi.mock("../client", async (orig) => ({ ...(await orig<typeof import("../client")>()), ...client }));
vi.mock("../accounts", async (orig) => ({ ...(await orig<typeof import("../accounts")>()), activeMailAccount: () => ({ id: "a1", imapUser: "me@x.test" }) }));

import { setAutoModeProbe, setConsentAsker, type ConsentRequest } from "../../agent/tools/consent";
import { useCompose } from "../compose";
import { registerConverter } from "../../store/converters";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { sheetConverter } from "../../sheets";
import { defaultSpecDeps, editDraftTool, fetchTool, logMailUse, recentExports, resolveAttachments, searchTool, sendHeadedTool, sendHeadlessTool, trailIdOf, type SpecDeps } from "./index";

const thread = (id: string): ThreadSummary => ({ id, labels: [], lastDate: "2026-12-01", messageCount: 1, participants: ["Ann <ann@x.test>"], snippet: `s${id}`, snippetTruncated: true, subject: `S${id}`, unread: false });
const message = (id: string): MailMessage => ({
  id,
  messageId: `<${id}@x>`,
  threadId: id,
  from: "ann@x.test",
  to: ["me@x.test"],
  cc: [],
  date: "2026-12-01",
  subject: `S${id}`,
  bodyHtml: "",
  bodyText: `body ${id}`,
  attachments: [{ filename: "r.pdf", mimeType: "application/pdf", size: 3, contentB64: "QUJD" }],
});
const listing = (n: number) => ({ threads: Array.from({ length: n }, (_, i) => thread(String(i + 1))), total: n, loss: [] });

beforeEach(() => {
  for (const f of Object.values(client)) f.mockReset();
  useCompose.setState({ draft: null, note: "" });
});

describe("search answers", () => {
  it("reads a small match set and answers its content", async () => {
    client.searchFolder.mockResolvedValue(listing(3));
    client.getMessage.mockImplementation(async (_f: string, uid: string) => message(uid));
    const out = await searchTool({ query: 'FROM "ann"', agent_name: "bot" });
    expect(out.startsWith('{"result_kind":"read_content"')).toBe(true);
    const v = JSON.parse(out);
    expect(v.matched).toEqual({ total: 3, offset: 0, returned: 3 });
    expect(v.note).toMatch(/^Your search matched 3 message\(s\) — few enough that they were READ for you/);
    // Attachments reach the model as handles, never as bytes.
    expect(v.read[0].attachments[0]).toEqual({ filename: "r.pdf", mimeType: "application/pdf", size: 3, bytes_inlined: false, read_with: 'agent_tools_email_attachment_read_both {uid: "1", filename: "r.pdf"}' });
    expect(out).not.toContain("QUJD");
    expect(client.searchFolder).toHaveBeenCalledWith('FROM "ann"', "INBOX", 0, 50, true);
  });

  it.each([
    ["six matches", 6, null],
    ["a failing read among five", 5, "4"],
  ])("answers references for %s", async (_l, n, failing) => {
    client.searchFolder.mockResolvedValue(listing(n));
    client.getMessage.mockImplementation(async (_f: string, uid: string) => {
      if (uid === failing) throw new Error("timeout");
      return message(uid);
    });
    const out = await searchTool({ query: "ALL", agent_name: "bot" });
    expect(out.startsWith('{"result_kind":"matched_refs"')).toBe(true);
    const v = JSON.parse(out);
    expect(v).toMatchObject({ total: n, offset: 0, returned: n });
    expect(v.refs[0].preview).toBe('s1… [CUT — NOT the message] Read it: agent_tools_email_inbox_fetch_both id="1"');
  });

  it.each([
    [{ agent_name: "bot" }, "(agent_tools_email_inbox_search_both: missing `query`)"],
    [{ query: "ALL" }, "(agent_tools_email_inbox_search_both: invalid agent_name — agent_name is empty)"],
  ])("refuses %j", async (input, text) => expect(await searchTool(input)).toBe(text));

  it("passes a command failure on, and answers a missing message", async () => {
    client.searchFolder.mockRejectedValue(new Error("raw query ends in a literal announcement"));
    expect(await searchTool({ query: "TEXT {5}", agent_name: "b" })).toBe("(agent_tools_email_inbox_search_both failed: raw query ends in a literal announcement)");
    client.getMessage.mockRejectedValue(new Error("Message not found"));
    expect(await fetchTool({ uid: "9", agent_name: "b" })).toBe("(agent_tools_email_inbox_fetch_both: no message for that uid)");
  });
});

describe("the mail log", () => {
  it("keeps Bcc addresses and bodies out, and cuts the query", () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const line = logMailUse("t", { agent: "bot", to: "a@x", bcc: "secret@y", query: "q".repeat(150) });
    expect(line).toBe(`[mail-tools] t agent=bot query="${"q".repeat(100)}…" to=a@x bcc=<redacted>`);
    expect(info).toHaveBeenCalledWith(line);
    info.mockRestore();
  });
});

describe("sends", () => {
  let restoreAuto: () => void = () => {};
  afterEach(() => {
    restoreAuto();
    setConsentAsker(null);
  });
  const mail = { to: "bob@y.test", subject: "Report", body: "Hello Bob" };

  it("opens compose without send_now, also in auto mode, and sends nothing", async () => {
    restoreAuto = setAutoModeProbe(() => true);
    const out = await sendHeadedTool({ ...mail }, { runId: "r1" });
    expect(out).toBe('Opened compose overlay: To=bob@y.test, Subject="Report", Body=9 chars with 0 attachment(s): . User must click Send to actually send.');
    expect(client.sendDraft).not.toHaveBeenCalled();
    expect(useCompose.getState()).toMatchObject({ draft: { to: "bob@y.test", body: "Hello Bob" }, runId: "r1" });
  });

  it("asks on the card with send_now in auto mode; only approval sends", async () => {
    restoreAuto = setAutoModeProbe(() => true);
    const asked: ConsentRequest[] = [];
    setConsentAsker(async (req) => {
      asked.push(req);
      return "(the user declined — nothing was sent)";
    });
    expect(await sendHeadedTool({ ...mail, bcc: "c@z.test", send_now: true })).toBe("(the user declined — nothing was sent)");
    expect(client.sendDraft).not.toHaveBeenCalled();
    expect(asked[0]!.tool.description).toContain("To: bob@y.test; Bcc: c@z.test; Subject: \"Report\"; no attachments. Body:\nHello Bob");
    client.sendDraft.mockResolvedValue({});
    expect(await asked[0]!.dispatch(asked[0]!.args)).toBe('Sent email (auto-mode): to=bob@y.test, subject="Report…", body 9 chars.');
    expect(client.sendDraft).toHaveBeenCalledTimes(1);
  });

  it("refuses a body that promises a missing attachment", async () => {
    const out = await sendHeadedTool({ ...mail, body: "Please find attached the deck." });
    expect(out).toEqual({ message: expect.stringMatching(/^email\/unbacked-attachment-claim: the body says "Please find attached" but nothing is attached/) });
    expect(useCompose.getState().draft).toBeNull();
  });

  it("stamps a headless HTML send with the footer in both parts and the agent header", async () => {
    client.sendDraft.mockResolvedValue({});
    const out = await sendHeadlessTool({ ...mail, subject: "[agent:bot] Report", body: "<p>Hello <b>Bob</b></p>", agent_name: "bot" });
    expect(out).toBe('Sent email autonomously: to=bob@y.test, subject="Report…", from agent "bot". Footer + X-Halm-Agent header stamped; sent as HTML.');
    const d = client.sendDraft.mock.calls[0]![0];
    expect(d).toMatchObject({ subject: "Report", xHalmAgent: "bot", bodyText: 'Hello Bob\n\n— sent autonomously by Halm agent "bot" [hop=1]' });
    expect(d.bodyHtml).toContain('[hop=1]</p>');
  });

  it("edits the open draft", async () => {
    expect(editDraftTool({ old_string: "a", new_string: "b" })).toBe("(no email draft is open — draft one first with agent_tools_email_send_email_headed, then edit it)");
    await sendHeadedTool({ ...mail });
    expect(editDraftTool({})).toBe("(agent_tools_email_edit_draft_headed needs old_string/new_string, or an edits[] of {old_string,new_string})");
    expect(editDraftTool({ old_string: "Bob", new_string: "Robert" })).toBe("Applied 1 edit(s) to the email draft.");
    expect(useCompose.getState().draft!.body).toBe("Hello Robert");
    expect(editDraftTool({ edits: [{ old_string: "zz", new_string: "y" }] })).toBe("(no edits applied — edit 1: old_string not found in the draft)");
  });
});

describe("attachment specs", () => {
  const row = { dir: "out" as const, door: "export-modal" as const, path: "/home/u/Documents/r.pdf", format: "pdf", bytes: 3, at: 1_700_000_000_000 };
  const id = trailIdOf(row);
  const spec = (over: Partial<SpecDeps> = {}): SpecDeps => ({
    trail: () => [row, { dir: "in", door: "file-picker", path: "/home/u/Documents/in.docx", format: "docx", bytes: 9, at: 5 }],
    exportRoots: async () => ["/home/u/Documents"],
    stat: async () => ({ kind: "file", size: 3 }),
    read: async () => "QUJD",
    files: () => [{ id: "f1", name: "Plan.PDF", mime: "application/pdf", ext: "pdf", docId: "w" }],
    readFile: async () => "UExO",
    page: (pid) => (pid === "s1" ? { kind: "sheet", title: "Budget" } : pid === "d1" ? { kind: "doc", title: "Q4 / Plan" } : pid === "k1" ? { kind: "slides", title: "" } : null),
    exportPage: async (_pid, kind, format) => ({ bytes: `${kind}.${format}`, notes: kind === "slides" ? ["a chart was drawn as a picture"] : [] }),
    ...over,
  });

  it("derives trail ids from the row and lists only exports with a path", () => {
    expect(id).toBe(`${(1_700_000_000_000).toString(36)}-export-modal`);
    expect(recentExports(spec().trail())).toEqual([{ id, door: "export-modal", format: "pdf", bytes: 3, file: "r.pdf", at: new Date(row.at).toISOString() }]);
  });

  it("lists the exports of the workspace's pages with its own", () => {
    const page = { ...row, door: "agent-export" as const, path: "/home/u/Downloads/plan.md", format: "md", at: row.at + 5 };
    useWorkspaceStore.setState({ trail: { rows: [row] }, packTrails: { d1: { rows: [page] } } } as never);
    expect(recentExports().map((r) => r.file)).toEqual(["plan.md", "r.pdf"]);
  });

  it("attaches a trail file and an uploaded file by name in other case", async () => {
    const r = await resolveAttachments([{ trail: id, filename: "../x\r\n.txt" }, { file: "plan.pdf" }], spec());
    expect(r).toEqual({ files: [{ filename: "x.pdf", mimeType: "application/pdf", contentBase64: "QUJD" }, { filename: "Plan.PDF", mimeType: "application/pdf", contentBase64: "UExO" }], notes: [], errors: [] });
  });

  it.each([
    ["not a list", { a: 1 }, {}, "attachments must be an array of {doc_id, format?}, {file} or {trail}"],
    ["an unknown row", [{ trail: "zz" }], {}, 'no trail row with id "zz" — list them with agent_tools_trail_recent_both and pass an id from that answer (the id, never a path)'],
    ["an import row", [{ trail: trailIdOf({ at: 5, door: "file-picker" }) }], {}, "(scope)"],
    ["a folder no longer granted", [{ trail: id }], { exportRoots: async () => ["/elsewhere"] }, "no longer inside a granted export folder (scope)"],
    ["a file that is gone", [{ trail: id }], { stat: async () => Promise.reject(new Error("No such file")) }, "(existence)"],
    ["a file whose size changed", [{ trail: id }], { stat: async () => ({ kind: "file", size: 4 }) }, "is 4 bytes now, not the 3 the export recorded — it changed since it was exported (size)"],
    ["a failed read", [{ trail: id }], { read: async () => Promise.reject(new Error("EIO")) }, "could not be read — EIO (read)"],
    ["an unknown upload", [{ file: "nope" }], {}, 'no uploaded file matching "nope" — recent files: Plan.PDF'],
    ["an unknown page", [{ doc_id: "p9" }], {}, 'no document with id "p9"'],
    ["a wrong format for a sheet", [{ doc_id: "s1", format: "pdf" }], {}, 'format "pdf" is not valid for a spreadsheet — use xlsx or csv'],
    ["none of the three", [{}], {}, "attachment needs doc_id (a Halm document), file (an uploaded file), or trail (the id of an exported file from agent_tools_trail_recent_both)"],
  ])("refuses %s", async (_l, v, over, text) => {
    const r = await resolveAttachments(v, spec(over));
    expect(r.files).toEqual([]);
    expect(r.errors.join(" ")).toContain(text);
  });

  it("exports pages in place: default formats, file names and MIME types, fidelity notes", async () => {
    const r = await resolveAttachments([{ doc_id: "s1" }, { doc_id: "d1", format: "DOCX" }, { doc_id: "k1", format: "md" }, { doc_id: "s1", format: "csv", filename: "../q\r\n1.xls" }], spec());
    expect(r.errors).toEqual([]);
    expect(r.files.map((f) => [f.filename, f.mimeType, atob(f.contentBase64)])).toEqual([
      ["Budget.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "sheet.xlsx"],
      ["Q4 - Plan.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "doc.docx"],
      ["document.md", "text/markdown", "slides.md"],
      ["q1.csv", "text/csv", "sheet.csv"],
    ]);
    expect(r.notes).toEqual(["document.md: a chart was drawn as a picture"]);
  });

  it.each([
    ["a doc", "d1", "pptx", 'format "pptx" is not valid for a doc — use pdf, docx, md, or html'],
    ["a deck", "k1", "pdf", 'format "pdf" is not valid for a deck — use pptx or md'],
  ])("refuses a wrong format for %s", async (_l, docId, format, text) => {
    expect((await resolveAttachments([{ doc_id: docId, format }], spec())).errors).toEqual([text]);
  });

  it("stops on a failed export, naming the page and the format", async () => {
    const r = await resolveAttachments([{ doc_id: "s1" }], spec({ exportPage: async () => Promise.reject(new Error("disk full")) }));
    expect(r).toEqual({ files: [], notes: [], errors: ['"Budget" could not be exported as xlsx — disk full'] });
  });

  it("exports a real sheet page as an xlsx package and a doc page as Markdown", async () => {
    registerConverter(sheetConverter);
    useWorkspaceStore.setState({
      items: ["s1", "d1"],
      bookTitle: "Book",
      packs: {
        s1: { id: "s1", title: "Budget", canvasType: "sheet", content: { sheets: [{ name: "Budget", cells: { A1: { value: "Tents" }, B1: { value: "42" } } }] } },
        d1: { id: "d1", title: "Plan", canvasType: "doc", content: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "First step." }] }] } },
      },
    } as never);
    const r = await resolveAttachments([{ doc_id: "s1" }, { doc_id: "d1", format: "md" }], { ...spec(), page: defaultSpecDeps.page, exportPage: defaultSpecDeps.exportPage });
    expect(r.errors).toEqual([]);
    expect(r.files.map((f) => f.filename)).toEqual(["Budget.xlsx", "Plan.md"]);
    expect(atob(r.files[0]!.contentBase64).slice(0, 2)).toBe("PK");
    expect(atob(r.files[1]!.contentBase64)).toContain("First step.");
  });

  it("accepts a row without a byte count with the existence note", async () => {
    const r = await resolveAttachments([{ trail: id }], spec({ trail: () => [{ ...row, bytes: 0 }] }));
    expect(r.notes[0]).toContain("identity verified by EXISTENCE only");
  });
});
