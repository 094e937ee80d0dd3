// The home cards for mail and calendar: Notification Summary, Inbox, Next,
// Agenda today, Continue and Quick actions. Each reads through the same
// functions as the prompt bar and opens the full view on click.

import { useEffect, useState } from "react";
import { allEvents, googleCalendarConnState, isWebLink, listToday, localDay, openScheduleCard, type ListedEvent } from "../calendar";
import { connectGoogleWithNotice, openExternalOrReport, openSettingsSection, useOAuthAccounts } from "../connections";
import { openSurface } from "../ops/navigate";
import { agendaRow, draftsOf, happeningNow, mailCardsSource, nextEvent, onMailSourceChanged, quickActionsOf, recentDrafts, savedAgo, senderOf, summarizeInbox, type MailMessage, type QuickActions, type SavedDraft } from "./cards";

/** A number that changes whenever the mail or calendar connection may have changed. */
function useConnectionEpoch(): number {
  const [n, setN] = useState(0);
  useEffect(() => {
    const bump = () => setN((x) => x + 1);
    // Accounts joining, leaving or changing state (an expired sign-in) all count.
    const keyOf = () => useOAuthAccounts.getState().accounts.map((a) => `${a.id}:${a.status}`).join("|");
    let last = keyOf();
    const offAccounts = useOAuthAccounts.subscribe(() => {
      const k = keyOf();
      if (k !== last) {
        last = k;
        bump();
      }
    });
    // A source set after the cards mounted (or replaced) is listened to from then on.
    let offMail = mailCardsSource()?.subscribe?.(bump);
    const offSource = onMailSourceChanged(() => {
      offMail?.();
      offMail = mailCardsSource()?.subscribe?.(bump);
      bump();
    });
    return () => {
      offAccounts();
      offSource();
      offMail?.();
    };
  }, []);
  return n;
}

type Load<T> = { state: "loading" } | { state: "failed" } | { state: "ready"; value: T };

function useMail(limit: number, unreadOnly: boolean, epoch: number): { connected: boolean; load: Load<MailMessage[]> } {
  const src = mailCardsSource();
  const connected = !!src && src.connectionState() !== "none";
  const [load, setLoad] = useState<Load<MailMessage[]>>({ state: "loading" });
  useEffect(() => {
    if (!src || !connected) return;
    let live = true;
    setLoad({ state: "loading" });
    src.query({ limit, unreadOnly }).then(
      (value) => live && setLoad({ state: "ready", value }),
      () => live && setLoad({ state: "failed" }),
    );
    return () => {
      live = false;
    };
  }, [src, connected, limit, unreadOnly, epoch]);
  return { connected, load };
}

const openEmailSettings = () => openSettingsSection("email");

type MailLoad = ReturnType<typeof useMail>;

function SummaryCard({ mail: { connected, load } }: { mail: MailLoad }) {
  if (!connected)
    return (
      <button type="button" className="card home-card wide" data-card="summary" onClick={openEmailSettings}>
        <strong>Email not connected.</strong>
        <span className="muted">Tap to connect a Gmail / IMAP account.</span>
      </button>
    );
  const s = load.state === "ready" ? summarizeInbox(load.value) : null;
  return (
    <button type="button" className="card home-card wide" data-card="summary" onClick={() => mailCardsSource()?.openInbox({ limit: 25 })}>
      <span className="home-card-head">
        <strong>Notification Summary</strong>
        {s && <span className="muted">{s.header}</span>}
      </span>
      <span>{load.state === "loading" ? "Checking…" : load.state === "failed" ? "No mail." : s!.headline}</span>
      {s && s.senders.length > 0 && <span className="muted">{s.senders.join(" · ")}</span>}
    </button>
  );
}

function InboxCard({ epoch, summary }: { epoch: number; summary: MailLoad }) {
  const { connected, load } = useMail(3, true, epoch);
  // The count is the summary's, so the two cards never disagree; the three rows are this card's own query.
  const unread = summary.load.state === "ready" ? summarizeInbox(summary.load.value).unread : null;
  if (!connected)
    return (
      <div className="card home-card" data-card="inbox">
        <strong>Inbox</strong>
        <span>Email not connected.</span>
        <button type="button" onClick={openEmailSettings}>
          Connect email
        </button>
      </div>
    );
  const rows = load.state === "ready" ? load.value.slice(0, 3) : [];
  return (
    <div className="card home-card" data-card="inbox">
      <strong>{unread !== null ? `${unread} unread` : "Inbox"}</strong>
      {load.state === "loading" && <span className="muted">Checking…</span>}
      {load.state === "failed" && <span className="muted">No mail.</span>}
      {load.state === "ready" && rows.length === 0 && <span>All caught up.</span>}
      {rows.map((m, i) => (
        <span key={i} className="home-row">
          <b>{senderOf(m)}</b> {m.subject}
        </span>
      ))}
      <button type="button" onClick={() => mailCardsSource()?.openInbox({ limit: 25, unreadOnly: true })}>
        Open inbox
      </button>
    </div>
  );
}

function useDay(offset: number, epoch: number): Load<ListedEvent[]> {
  const [load, setLoad] = useState<Load<ListedEvent[]>>({ state: "loading" });
  useEffect(() => {
    let live = true;
    const d = new Date();
    const day = localDay(new Date(d.getFullYear(), d.getMonth(), d.getDate() + offset));
    listToday(day).then(
      (r) => live && setLoad({ state: "ready", value: r.events }),
      () => live && setLoad({ state: "failed" }),
    );
    return () => {
      live = false;
    };
  }, [offset, epoch]);
  return load;
}

const openCalendar = () => void openSurface("calendar");
// Events made here are a calendar too: "not connected" is said only while there is nothing on it at all.
const calendarUnused = (state: ReturnType<typeof googleCalendarConnState>) => state !== "connected" && allEvents().length === 0;
const connectGoogle = () => void connectGoogleWithNotice();

function NextCard({ epoch }: { epoch: number }) {
  const today = useDay(0, epoch);
  const tomorrow = useDay(1, epoch);
  const state = googleCalendarConnState();
  const ready = today.state !== "loading" && tomorrow.state !== "loading";
  const n = ready ? nextEvent(today.state === "ready" ? today.value : [], tomorrow.state === "ready" ? tomorrow.value : [], Date.now()) : null;
  if (ready && !n && calendarUnused(state))
    return (
      <div className="card home-card" data-card="next">
        <strong>Next</strong>
        <span>{state === "needs-reconnect" ? "Google Calendar sign-in expired." : "Calendar not connected."}</span>
        <button type="button" onClick={connectGoogle}>
          {state === "needs-reconnect" ? "Reconnect" : "Connect"}
        </button>
      </div>
    );
  return (
    <div className="card home-card" data-card="next">
      <span className="home-card-head">
        <strong>Next</strong>
        {n && <span className="badge">{n.badge}</span>}
      </span>
      {!ready && <span className="muted">Checking…</span>}
      {ready && !n && <span>Nothing upcoming.</span>}
      {n && (
        <>
          <span className="home-title">{n.event.title}</span>
          <span className="muted">{n.line}</span>
          {n.event.location && <span className="muted">📍 {n.event.location}</span>}
          {isWebLink(n.event.url) && (
            <a
              href={n.event.url}
              onClick={(e) => {
                e.preventDefault();
                void openExternalOrReport(n.event.url!);
              }}
            >
              Join
            </a>
          )}
        </>
      )}
      <button type="button" onClick={openCalendar}>
        Open calendar
      </button>
    </div>
  );
}

function AgendaCard({ epoch }: { epoch: number }) {
  const today = useDay(0, epoch);
  const state = googleCalendarConnState();
  const events = today.state === "ready" ? today.value : [];
  const now = Date.now();
  if (today.state !== "loading" && !events.length && calendarUnused(state))
    return (
      <div className="card home-card" data-card="agenda">
        <strong>Agenda today</strong>
        <span>{state === "needs-reconnect" ? "Google Calendar sign-in expired — reconnect to resume syncing." : "Calendar not connected."}</span>
        <button type="button" onClick={connectGoogle}>
          {state === "needs-reconnect" ? "Reconnect calendar" : "Connect calendar"}
        </button>
      </div>
    );
  return (
    <div className="card home-card" data-card="agenda">
      <span className="home-card-head">
        <strong>Agenda today</strong>
        {today.state === "ready" && <span className="muted">{events.length} events</span>}
      </span>
      {today.state === "loading" && <span className="muted">Loading agenda…</span>}
      {today.state !== "loading" && !events.length && <span>Nothing scheduled.</span>}
      {events.map((e) => {
        const r = agendaRow(e);
        return (
          <button key={e.id} type="button" className={`home-row${happeningNow(e, now) ? " now" : ""}`} onClick={openCalendar}>
            <span className="muted">{r.when}</span> {r.title}
          </button>
        );
      })}
    </div>
  );
}

function ContinueCard() {
  const [drafts, setDrafts] = useState<SavedDraft[]>(() => recentDrafts(draftsOf()?.list() ?? []));
  useEffect(() => {
    const refresh = () => setDrafts(recentDrafts(draftsOf()?.list() ?? []));
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, []);
  const now = Date.now();
  return (
    <div className="card home-card" data-card="continue">
      <strong>Continue</strong>
      {drafts.length === 0 && <span className="muted">No saved drafts.</span>}
      {drafts.map((d) => (
        <button
          key={d.id}
          type="button"
          className="home-row"
          onClick={() => {
            draftsOf()?.reopen(d.id);
            setDrafts(recentDrafts(draftsOf()?.list() ?? []));
          }}
        >
          {d.icon ?? "📝"} {d.plugin} <span className="muted">{savedAgo(d.savedAt, now)}</span>
        </button>
      ))}
    </div>
  );
}

function QuickActionsCard({ actions }: { actions: QuickActions }) {
  const selection = () => actions.selection?.() ?? "";
  // Compose belongs to mail: without a mail source the button has nothing to open.
  const compose = mailCardsSource()?.compose;
  const chart = actions.chartThis;
  return (
    <div className="card home-card" data-card="quick">
      <strong>Quick actions</strong>
      {compose && (
        <button type="button" onClick={() => mailCardsSource()?.compose?.(selection())}>
          Compose email
        </button>
      )}
      <button type="button" onClick={() => openScheduleCard("", selection())}>
        Schedule meeting
      </button>
      {chart && (
        <button type="button" onClick={() => chart(selection())}>
          Chart this
        </button>
      )}
    </div>
  );
}

export function HomeCards({ actions = quickActionsOf() }: { actions?: QuickActions }) {
  const epoch = useConnectionEpoch();
  const summary = useMail(50, false, epoch);
  return (
    <section className="home-cards">
      <SummaryCard mail={summary} />
      <div className="cards">
        <InboxCard epoch={epoch} summary={summary} />
        <NextCard epoch={epoch} />
        <AgendaCard epoch={epoch} />
        <ContinueCard />
        <QuickActionsCard actions={actions} />
      </div>
    </section>
  );
}
