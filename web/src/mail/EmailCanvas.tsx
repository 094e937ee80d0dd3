// The mail canvas: the rail (compose, smart filters, folders, AI tools, mail agents), the
// thread list with search and paging, and the reading pane.

import { useEffect, useImperativeHandle, useMemo, useRef, useState } from "react";
import type { CanvasProps } from "../canvas/registry";
import { runSurfaceAction, surface } from "../connections";
import { onDomAction } from "../core/actionBus";
import { isShell } from "../core/shell";
import { activeMailAccount, hydrateMailAccounts, ownMailAddresses, useMailAccounts } from "./accounts";
import { DESKTOP_ONLY } from "./client";
import { compose } from "./compose";
import { emailOp, mailHandle, runAiTool, AI_TOOLS } from "./handle";
import { clearSearch, loadFolders, loadMore, markThreadRead, openFolder, select, serverSearch, step, takePending, useInbox } from "./inbox";
import { mailRailAgents } from "./railAgents";
import { Attachments, MessageBody, ThreadSection } from "./MessageView";
import { folderClass, folderDisplayName, forwardBody, fwdSubject, inFilter, localFilter, mailDateText, nameOf, replyFields, SMART_FILTERS, unreadCounts, CUT_MARK, keptView } from "./model";
import "./mail.css";

function NoAccount() {
  const s = surface("email");
  return (
    <div className="mail-empty">
      <h3>{s.label}</h3>
      <p>{s.detail}</p>
      {s.action && <p className="muted">{s.action}</p>}
      <div className="row">
        {s.actions.map((a) => (
          <button key={a.id} type="button" className={a.kind === "primary" ? "primary" : ""} onClick={() => void runSurfaceAction(a.id)}>
            {a.label}
          </button>
        ))}
      </div>
    </div>
  );
}

const typing = (el: EventTarget | null) => {
  const e = el as HTMLElement | null;
  return !!e && (["INPUT", "TEXTAREA", "SELECT"].includes(e.tagName) || e.isContentEditable);
};

export default function EmailCanvas({ handleRef, initialContent, onChange }: CanvasProps) {
  // The page reopens on the folder and filter it was left on.
  const kept = useRef<unknown>(initialContent);
  useState(() => {
    const v = keptView(initialContent);
    if (v && (v.currentFolder !== useInbox.getState().folder || v.filter !== useInbox.getState().filter)) useInbox.setState({ folder: v.currentFolder, filter: v.filter, threads: [] });
    return null;
  });
  const hydrated = useMailAccounts((s) => s.hydrated);
  const RailAgents = mailRailAgents();
  const accounts = useMailAccounts((s) => s.accounts);
  const activeId = useMailAccounts((s) => s.activeAccountId);
  const st = useInbox();
  const [text, setText] = useState("");
  const listRef = useRef<HTMLUListElement>(null);
  const account = hydrated ? activeMailAccount() : null;

  useEffect(() => {
    void hydrateMailAccounts();
  }, []);
  useEffect(() => {
    if (!account) return;
    void loadFolders();
    void openFolder().then(() => takePending());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [account?.id, activeId, accounts.length]);
  useEffect(() => {
    if (account && st.pending) void takePending();
  }, [account, st.pending]);

  const visible = useMemo(() => localFilter(st.threads.filter((t) => inFilter(t, st.filter)), st.serverSearch ? "" : text), [st.threads, st.filter, text, st.serverSearch]);
  const counts = useMemo(() => unreadCounts(st.threads), [st.threads]);
  const selected = st.threads.find((t) => t.id === st.selectedId) ?? null;

  useEffect(() => {
    const was = keptView(kept.current);
    if (was && was.currentFolder === st.folder && was.filter === st.filter) return;
    if (!was && st.folder === "INBOX" && st.filter === "inbox") return;
    const next = { ...((kept.current as object | null) ?? {}), currentFolder: st.folder, filter: st.filter };
    kept.current = next;
    onChange?.(next);
  }, [st.folder, st.filter, onChange]);
  useImperativeHandle(handleRef, () => mailHandle(), []);
  useEffect(() => onDomAction<Record<string, unknown>>("halm:email-op", (ev) => emailOp(ev.detail ?? {})), []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (typing(e.target)) return;
      if (e.key === "ArrowDown" || e.key === "j") step(visible, 1);
      else if (e.key === "ArrowUp" || e.key === "k") step(visible, -1);
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [visible]);
  useEffect(() => {
    listRef.current?.querySelector(`[data-id="${CSS.escape(st.selectedId ?? "")}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [st.selectedId]);

  if (!isShell()) return <div className="mail-empty">{DESKTOP_ONLY}</div>;
  if (!hydrated) return <div className="mail-empty">Loading mail accounts…</div>;
  if (!account) return <NoAccount />;

  const sentFolder = st.folders.find((f) => folderClass(f) === "Sent");
  const draftsFolder = st.folders.find((f) => folderClass(f) === "Drafts");
  const onScroll = (e: React.UIEvent<HTMLUListElement>) => {
    const el = e.currentTarget;
    if (!text && el.scrollHeight - el.scrollTop - el.clientHeight < 300) void loadMore();
  };
  const m = st.message;
  const reply = (all: boolean) => {
    if (!selected) return;
    compose(
      replyFields(
        { subject: m?.subject || selected.subject, participants: m ? [m.from, ...m.to, ...m.cc] : selected.participants, messageId: m?.messageId, text: m?.bodyText ?? "", date: m?.date, folder: st.folder, uid: selected.id },
        all,
        ownMailAddresses(),
      ),
    );
  };
  const forward = () => {
    if (!selected) return;
    compose({
      mode: "forward",
      to: "",
      subject: fwdSubject(m?.subject || selected.subject),
      body: forwardBody({ from: m?.from ?? selected.participants[0] ?? "", subject: selected.subject, lastDate: selected.lastDate, text: m?.bodyText ?? "", snippet: selected.snippet, snippetTruncated: selected.snippetTruncated }),
    });
  };

  return (
    <div className="mail-canvas" data-folder={st.folder}>
      <nav className="mail-rail">
        <button type="button" className="primary" onClick={() => compose({ mode: "new" })}>
          Compose
        </button>
        <div className="mail-account muted">{account.label}</div>
        <ul>
          {SMART_FILTERS.map(([id, label]) => (
            <li key={id}>
              <button
                type="button"
                data-filter={id}
                className={st.folder === "INBOX" && st.filter === id ? "active" : ""}
                onClick={() => {
                  useInbox.setState({ filter: id });
                  if (st.folder !== "INBOX") void openFolder("INBOX");
                }}
              >
                {label} {counts[id] ? <span className="count">{counts[id]}</span> : null}
              </button>
            </li>
          ))}
          {sentFolder && (
            <li>
              <button type="button" className={st.folder === sentFolder.name ? "active" : ""} onClick={() => void openFolder(sentFolder.name)}>
                Sent
              </button>
            </li>
          )}
          {draftsFolder && (
            <li>
              <button type="button" className={st.folder === draftsFolder.name ? "active" : ""} onClick={() => void openFolder(draftsFolder.name)}>
                Drafts
              </button>
            </li>
          )}
        </ul>
        <details className="mail-folders">
          <summary>Folders</summary>
          {st.folders.length === 0 ? (
            <p className="muted">Loading folders…</p>
          ) : (
            <ul>
              {st.folders
                .filter((f) => f.name.toUpperCase() !== "INBOX")
                .map((f) => (
                  <li key={f.name}>
                    <button type="button" data-folder={f.name} className={st.folder === f.name ? "active" : ""} onClick={() => void openFolder(f.name)}>
                      {folderDisplayName(f)}
                    </button>
                  </li>
                ))}
            </ul>
          )}
        </details>
        <h4>AI tools</h4>
        <ul>
          {AI_TOOLS.map(([id, label]) => (
            <li key={id}>
              <button type="button" disabled={!m} onClick={() => runAiTool(id)}>
                {label}
              </button>
            </li>
          ))}
        </ul>
        {RailAgents && <RailAgents message={m} />}
      </nav>
      <section className="mail-list">
        <input
          className="mail-search"
          type="search"
          placeholder="Search mail"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void serverSearch(text);
            else if (e.key === "Escape") {
              setText("");
              void clearSearch();
            }
          }}
        />
        {st.error && <div className="banner warn mail-error">{st.error}</div>}
        <ul ref={listRef} className="mail-threads" onScroll={onScroll}>
          {visible.map((t) => (
            <li key={t.id} data-id={t.id} className={`${t.id === st.selectedId ? "selected" : ""} ${t.unread ? "unread" : ""}`} onClick={() => void select(t.id)}>
              <div className="row">
                <strong className="from">{nameOf(t.participants[0] ?? "") || t.participants[0]}</strong>
                <span className="date muted" title={t.lastDate}>
                  {mailDateText(t.lastDate)}
                </span>
              </div>
              <div className="subject">{t.subject || "(no subject)"}</div>
              <div className="snippet muted">
                {t.snippet}
                {t.snippetTruncated !== false && t.snippet ? "…" : ""}
              </div>
            </li>
          ))}
        </ul>
        {!visible.length && !st.loading && (
          <p className="muted mail-list-empty">
            {text && st.threads.length ? "No matches in the loaded list. Press Enter to search the whole mailbox." : st.error ? "Could not load messages." : "No messages in this folder."}
          </p>
        )}
        {st.loading && <p className="muted">Loading…</p>}
        <p className="muted mail-count">
          {st.threads.length} of {st.total}
        </p>
      </section>
      <article className="mail-reader">
        {!selected ? (
          <p className="muted">Select a message.</p>
        ) : (
          <>
            <header>
              <h2>{m?.subject || selected.subject || "(no subject)"}</h2>
              <div className="muted">
                From {m?.from ?? selected.participants[0]} · <span title={m?.date ?? selected.lastDate}>{mailDateText(m?.date ?? selected.lastDate)}</span>
              </div>
              {m && m.to.length > 0 && <div className="muted">To {m.to.join(", ")}</div>}
              <div className="row">
                <button type="button" onClick={() => reply(false)}>
                  Reply
                </button>
                <button type="button" onClick={() => reply(true)}>
                  Reply All
                </button>
                <button type="button" onClick={forward}>
                  Forward
                </button>
                {selected.unread && (
                  <button type="button" onClick={() => void markThreadRead(selected.id).catch(() => {})}>
                    Mark read
                  </button>
                )}
              </div>
            </header>
            {st.messageError && !m && <div className="banner warn">{st.messageError}</div>}
            {!m && !st.messageError && (
              <p className="muted">
                {selected.snippet}
                {selected.snippetTruncated !== false && selected.snippet ? CUT_MARK : ""}
              </p>
            )}
            {m && (
              <>
                <MessageBody m={m} />
                <Attachments list={m.attachments ?? []} />
              </>
            )}
            <ThreadSection list={st.thread} loading={st.threadLoading} />
          </>
        )}
      </article>
    </div>
  );
}

