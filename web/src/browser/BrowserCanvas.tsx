// The browser canvas: tabs, the address bar, the buttons and badges, the tab
// views the shell lays over the body, reader mode and the AI side panel.

import { useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState } from "react";
import { dispatchFunction } from "../actions/registry";
import { SanitizedFrame } from "../artifacts/SanitizedFrame";
import { AgentMarkdown } from "../agent/activity";
import type { CanvasHandle, CanvasProps } from "../canvas/registry";
import {
  BROWSER_NAVIGATED,
  BROWSER_PAGE_ERROR,
  BROWSER_SELECTION,
  browserBack,
  browserCreateWebview,
  browserDestroy,
  browserExtractContent,
  browserFetchUrl,
  browserForward,
  browserNavigateHeaded,
  browserReload,
  browserSetBounds,
  browserSetVisible,
} from "../commands/browser";
import { openExternal } from "../commands/app";
import { isShell, scopedListen, errorText } from "../core/shell";
import { toast } from "../core/toast";
import { openSignInWindow } from "../connections";
import { useNetworkModeStore } from "../net/posture";
import { viewBounds } from "./bounds";
import { setBrowserController } from "./controller";
import { recordVisit } from "./history";
import {
  activeTab,
  addTab,
  BLANK,
  closeTab,
  hostOf,
  navigateActive,
  openedExternally,
  opensExternally,
  pageErrorText,
  readState,
  selectionFor,
  selectTab,
  stateText,
  TEXT,
  togglePrivacy,
  updateTab,
  type BrowserState,
  type BrowserTab,
} from "./model";
import { extractArticle, fetchFailed, type ReaderArticle } from "./reader";
import { TabViews } from "./views";

interface PanelState {
  tldr?: string;
  answer?: string;
  error?: string;
  loading?: "tldr" | "qa";
  url: string;
}

const SELECTION_MIN = 20;

async function fetchPage(url: string): Promise<{ body: string; finalUrl: string }> {
  if (isShell()) {
    const r = await browserFetchUrl(url);
    return { body: r.body, finalUrl: r.finalUrl || url };
  }
  const r = await fetch(url);
  return { body: await r.text(), finalUrl: r.url || url };
}

const markdownOf = (r: { output?: unknown; summary?: string }) => {
  const o = r.output as { markdown?: unknown } | undefined;
  return typeof o?.markdown === "string" ? o.markdown : (r.summary ?? "");
};

export default function BrowserCanvas({ page, initialContent, onChange, handleRef }: CanvasProps) {
  const [state, setStateRaw] = useState<BrowserState>(() => readState(initialContent ?? page.content));
  // The latest state, which every change is made on. Only commit and setContent
  // write it, never a render: the viewport re-renders the canvas at once when
  // the store changes, before the canvas's own update of the same change is
  // applied, and a render writing its older state here would make the next
  // change (another tab's load, say) drop this one.
  const stateRef = useRef(state);
  const [typed, setTyped] = useState<string | null>(null);
  const [addressError, setAddressError] = useState("");
  // Tabs whose view has pages ahead of it (reported with each navigation); Forward is off for the others.
  const [forwardable, setForwardable] = useState<ReadonlySet<string>>(() => new Set());
  const [reader, setReader] = useState<{ tabId: string; status: "loading" | "shown"; note?: string } | null>(null);
  const articles = useRef(new Map<string, ReaderArticle>());
  const [panelOpen, setPanelOpen] = useState(false);
  const [panels, setPanels] = useState<Record<string, PanelState>>({});
  const [question, setQuestion] = useState("");
  const selections = useRef(new Map<string, string>());
  const bodyRef = useRef<HTMLDivElement>(null);
  const panelRef = useRef<HTMLElement>(null);
  const questionRef = useRef<HTMLTextAreaElement>(null);
  const offline = useNetworkModeStore((s) => s.mode === "offline");
  const shell = isShell();

  const tab = activeTab(state);

  // What was typed, and why it was refused, belong to the address they were typed over.
  useEffect(() => {
    setTyped(null);
    setAddressError("");
  }, [tab.id, tab.url]);

  // One commit for the canvas's life: the views and the listeners hang on it.
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const commit = useCallback((next: BrowserState) => {
    stateRef.current = next;
    setStateRaw(next);
    onChangeRef.current?.(next);
  }, []);

  const views = useMemo(
    () =>
      new TabViews(
        {
          create: browserCreateWebview,
          setBounds: browserSetBounds,
          setVisible: browserSetVisible,
          destroy: browserDestroy,
          navigate: browserNavigateHeaded,
        },
        (tabId, _url, error) => commit(updateTab(stateRef.current, tabId, { loadError: error })),
      ),
    [commit],
  );

  // A tab's cached article and answers last until its address changes.
  useEffect(() => {
    for (const t of state.tabs) {
      const a = articles.current.get(t.id);
      if (a && a.url !== t.url) articles.current.delete(t.id);
    }
    setPanels((p) => {
      let changed = false;
      const next = { ...p };
      for (const t of state.tabs) if (next[t.id] && next[t.id]!.url !== t.url) (delete next[t.id], (changed = true));
      return changed ? next : p;
    });
    if (reader && (!state.tabs.some((t) => t.id === reader.tabId) || reader.tabId !== state.activeTabId)) setReader(null);
  }, [state, reader]);

  // The views follow the state, the layout and whatever covers the canvas.
  const readerShown = reader?.tabId === tab.id && reader.status === "shown";
  useEffect(() => {
    if (!shell) return;
    const tick = () => {
      const body = bodyRef.current?.getBoundingClientRect();
      if (!body) return;
      const bar = document.querySelector(".prompt-bar")?.getBoundingClientRect();
      const panel = panelOpen ? panelRef.current?.getBoundingClientRect() : undefined;
      const covered = readerShown || !!document.querySelector('[role="dialog"], .overlay-host > *, .modal-backdrop');
      views.sync({
        state: stateRef.current,
        bounds: viewBounds({ x: body.left, y: body.top, width: body.width, height: body.height }, bar && bar.top > body.top ? bar.top : null, panel ? panel.left : null),
        covered,
        offline,
      });
    };
    tick();
    const id = setInterval(tick, 250);
    return () => clearInterval(id);
  }, [shell, views, state, panelOpen, readerShown, offline]);

  // Views go with the canvas; on a deleted page, one at a time.
  useEffect(() => () => views.destroyAll(true), [views]);

  useEffect(() => {
    if (!shell) return;
    const stops = [
      scopedListen<{ tabId: string; url: string; title: string; canGoForward?: boolean }>(BROWSER_NAVIGATED, ({ payload }) => {
        const t = stateRef.current.tabs.find((x) => x.id === payload.tabId);
        if (!t || !payload.url || payload.url === BLANK) return;
        const forward = payload.canGoForward === true;
        setForwardable((f) => (f.has(t.id) === forward ? f : forward ? new Set(f).add(t.id) : new Set([...f].filter((id) => id !== t.id))));
        views.loaded(t.id, payload.url);
        commit(updateTab(stateRef.current, t.id, { url: payload.url, title: payload.title || payload.url, loadError: undefined }));
        void recordVisit(t, payload.url, payload.title || payload.url).catch(() => {});
      }),
      scopedListen<{ tabId: string; url: string; message: string }>(BROWSER_PAGE_ERROR, ({ payload }) => {
        if (!stateRef.current.tabs.some((x) => x.id === payload.tabId)) return;
        commit(updateTab(stateRef.current, payload.tabId, { loadError: pageErrorText(payload.message, payload.url) }));
      }),
      scopedListen<{ tabId: string; text: string }>(BROWSER_SELECTION, ({ payload }) => {
        const t = stateRef.current.tabs.find((x) => x.id === payload.tabId);
        // A private tab's selection is dropped as it comes.
        if (!t || t.privacy === "private") return;
        selections.current.set(t.id, payload.text ?? "");
      }),
    ];
    return () => stops.forEach((s) => s());
  }, [shell, views, commit]);

  const go = useCallback(
    (text: string, newTab = false): string | null => {
      const base = newTab ? addTab(stateRef.current) : stateRef.current;
      const r = navigateActive(base, text);
      if ("error" in r) return r.error;
      const url = activeTab(r.state).url;
      if (opensExternally(url)) {
        void openExternal(url).catch((e) => console.warn(`[browser] open externally: ${errorText(e)}`));
        toast(openedExternally(hostOf(url)), 4000);
        return null;
      }
      commit(r.state);
      return null;
    },
    [commit],
  );

  const submitAddress = () => {
    const err = go(typed ?? tab.url);
    setAddressError(err ?? "");
    if (!err) setTyped(null);
  };

  // ---- reader mode

  const toggleReader = async () => {
    if (reader?.tabId === tab.id) return setReader(null);
    if (tab.url === BLANK) return toast(TEXT.readerFailed, 3000);
    if (articles.current.get(tab.id)?.url === tab.url) return setReader({ tabId: tab.id, status: "shown" });
    setReader({ tabId: tab.id, status: "loading" });
    const r = await readArticle(tab);
    if (!r.ok) {
      console.warn(`[browser] reader: ${r.error}`);
      setReader(null);
      toast(TEXT.readerFailed, 4000);
      return;
    }
    setReader((cur) => (cur?.tabId === tab.id ? { tabId: tab.id, status: "shown" } : cur));
  };

  const readArticle = async (t: BrowserTab): Promise<{ ok: true; article: ReaderArticle } | { ok: false; error: string }> => {
    const cached = articles.current.get(t.id);
    if (cached && cached.url === t.url) return { ok: true, article: cached };
    let page: { body: string; finalUrl: string };
    try {
      page = await fetchPage(t.url);
    } catch (e) {
      return { ok: false, error: fetchFailed(t.url, errorText(e)) };
    }
    const r = extractArticle(page.body, page.finalUrl);
    if (r.ok) articles.current.set(t.id, { ...r.article, url: t.url });
    return r;
  };

  // ---- the AI panel

  const pageText = async (t: BrowserTab): Promise<string> => {
    if (t.engine === "native" && shell) {
      try {
        const e = await browserExtractContent(t.id);
        if (e.selection.trim().length >= SELECTION_MIN) return e.selection;
        if (e.text.trim()) return e.text;
      } catch (err) {
        console.warn(`[browser] extraction: ${errorText(err)}`);
      }
    }
    const r = await readArticle(t);
    return r.ok ? r.article.textContent : "";
  };

  const setPanel = (id: string, url: string, patch: Partial<PanelState>) =>
    setPanels((p) => ({ ...p, [id]: { ...(p[id]?.url === url ? p[id] : {}), url, ...patch } }));

  const run = async (kind: "tldr" | "qa", q?: string) => {
    const t = activeTab(stateRef.current);
    if (t.url === BLANK) return setPanel(t.id, t.url, { error: kind === "tldr" ? TEXT.summariseNoPage : TEXT.askNoPage });
    if (t.privacy === "private") return setPanel(t.id, t.url, { error: TEXT.blocked });
    const query = (q ?? question).trim();
    if (kind === "qa" && !query) return setPanel(t.id, t.url, { error: TEXT.noQuestion });
    setPanel(t.id, t.url, { loading: kind, error: undefined });
    try {
      const text = await pageText(t);
      if (!text.trim()) return setPanel(t.id, t.url, { loading: undefined, error: TEXT.noText });
      const r =
        kind === "tldr"
          ? await dispatchFunction("summary.summarize", { text, style: "tldr", sourceTitle: t.title }, { triggeredBy: "browser" })
          : await dispatchFunction("research.research", { query, context: `Page: "${t.title}" (${t.url})\n\n${text}`, style: "brief" }, { triggeredBy: "browser" });
      setPanel(t.id, t.url, kind === "tldr" ? { tldr: markdownOf(r), loading: undefined } : { answer: markdownOf(r), loading: undefined });
    } catch (e) {
      setPanel(t.id, t.url, { loading: undefined, error: errorText(e) });
    }
  };

  const openPanel = (o: { focus?: "qa"; autoRun?: "tldr" | "qa"; question?: string }) => {
    setPanelOpen(true);
    if (o.question) setQuestion(o.question);
    if (o.focus === "qa") setTimeout(() => questionRef.current?.focus(), 0);
    if (o.autoRun) void run(o.autoRun, o.question);
  };

  useEffect(() => {
    const on = (e: Event) => openPanel(((e as CustomEvent).detail ?? {}) as Parameters<typeof openPanel>[0]);
    window.addEventListener("browser:open-ai-panel", on);
    return () => window.removeEventListener("browser:open-ai-panel", on);
  });

  const selection = () => selectionFor(activeTab(stateRef.current), selections.current.get(activeTab(stateRef.current).id) ?? "");

  useEffect(() => {
    setBrowserController({
      state: () => stateRef.current,
      setState: commit,
      open: (text, newTab) => go(text, newTab),
      select: (id) => {
        const next = selectTab(stateRef.current, id);
        if (next === stateRef.current && stateRef.current.activeTabId !== id) return false;
        commit(next);
        return true;
      },
      summarise: () => {
        setPanelOpen(true);
        setTimeout(() => void run("tldr"), 150);
      },
      openPanel,
      selection,
      panel: () => {
        if (!panelOpen) return null;
        const p = panels[activeTab(stateRef.current).id];
        return { open: true, loading: !!p?.loading, tldr: (p?.tldr ?? "").slice(0, 500), answer: (p?.answer ?? "").slice(0, 500), error: p?.error ?? null };
      },
    });
    return () => setBrowserController(null);
  });

  useImperativeHandle(
    handleRef,
    (): CanvasHandle => ({
      getText: () => stateText(stateRef.current),
      getJson: () => stateRef.current,
      getSelection: () => {
        const t = activeTab(stateRef.current);
        return t.privacy === "private" ? { title: "", url: "" } : { title: t.title, url: t.url };
      },
      hasSelection: () => selection() !== "",
      selectionText: selection,
      setContent: (c: unknown) => {
        const next = readState(c);
        stateRef.current = next;
        setStateRaw(next);
      },
    }),
    [],
  );

  const signIn = async () => {
    const t = tab;
    try {
      await openSignInWindow(t.id, t.url, () => {
        if (views.has(t.id)) void browserReload(t.id).catch(() => {});
      });
    } catch (e) {
      console.warn(`[browser] sign-in window: ${errorText(e)}`);
    }
  };

  const article = readerShown ? articles.current.get(tab.id) : undefined;
  const panel = panels[tab.id];
  const web = tab.engine === "native";

  return (
    <div className="browser-canvas" data-testid="browser-canvas">
      <div className="browser-tabs" role="tablist">
        {state.tabs.map((t) => (
          <div key={t.id} role="tab" aria-selected={t.id === state.activeTabId} className={`browser-tab${t.id === state.activeTabId ? " active" : ""}`} title={t.url}>
            <button className="browser-tab-title" onClick={() => commit(selectTab(stateRef.current, t.id))}>
              {t.privacy === "private" ? "● " : ""}
              {t.title || t.url}
            </button>
            {state.tabs.length > 1 && (
              <button className="browser-tab-close" aria-label={`Close ${t.title}`} onClick={() => commit(closeTab(stateRef.current, t.id))}>
                ×
              </button>
            )}
          </div>
        ))}
        <button className="browser-new-tab" aria-label="New tab" title="New tab" onClick={() => commit(addTab(stateRef.current))}>
          +
        </button>
      </div>
      <div className="browser-toolbar">
        <button title="Back" aria-label="Back" disabled={!web || !shell} onClick={() => void browserBack(tab.id).catch(() => {})}>
          ←
        </button>
        <button title="Forward" aria-label="Forward" disabled={!web || !shell || !forwardable.has(tab.id)} onClick={() => void browserForward(tab.id).catch(() => {})}>
          →
        </button>
        <button title="Reload" aria-label="Reload" disabled={!web || !shell} onClick={() => (tab.loadError ? views.retry(tab) : void browserReload(tab.id).catch(() => {}))}>
          ↻
        </button>
        <input
          className="browser-url"
          aria-label={TEXT.address}
          placeholder={TEXT.address}
          value={typed ?? (tab.url === BLANK ? "" : tab.url)}
          onChange={(e) => (setTyped(e.target.value), setAddressError(""))}
          onKeyDown={(e) => {
            if (e.key === "Enter") submitAddress();
            if (e.key === "Escape") setTyped(null);
          }}
        />
        <button title={TEXT.reader} onClick={() => void toggleReader()} aria-pressed={reader?.tabId === tab.id}>
          ⊟ READER
        </button>
        {shell && (
          <button title={TEXT.signIn} disabled={!web} onClick={() => void signIn()}>
            ↗ SIGN IN
          </button>
        )}
        <button title={TEXT.ai} onClick={() => setPanelOpen((o) => !o)} aria-pressed={panelOpen}>
          ▷ AI
        </button>
        <button
          className={`browser-privacy ${tab.privacy}`}
          title={tab.privacy === "open" ? TEXT.openBadge : TEXT.privateBadge}
          onClick={() => {
            selections.current.delete(tab.id);
            commit(togglePrivacy(stateRef.current, tab.id));
          }}
        >
          {tab.privacy === "open" ? "● OPEN" : "● PRIVATE"}
        </button>
      </div>
      {addressError && (
        <div className="browser-address-error" role="alert">
          {addressError}
        </div>
      )}
      <div className="browser-main">
        <div className="browser-body" ref={bodyRef} data-testid="browser-body">
          {reader?.tabId === tab.id && reader.status === "loading" && <div className="browser-note">{TEXT.extracting}</div>}
          {article && (
            <ReaderView
              article={article}
              tab={tab}
              note={reader?.note}
              onNote={(note) => setReader((r) => (r ? { ...r, note } : r))}
              onExit={() => setReader(null)}
            />
          )}
          {!article && reader?.status !== "loading" && tab.loadError && (
            <div className="browser-error" role="alert">
              <h2>{TEXT.notLoaded}</h2>
              <p>{TEXT.couldntLoad(tab.url)}</p>
              {!tab.loadError.startsWith("Couldn't load") && <p className="browser-error-detail">{tab.loadError}</p>}
              <div className="browser-error-actions">
                <button
                  onClick={() => {
                    commit(updateTab(stateRef.current, tab.id, { loadError: undefined }));
                    views.retry(tab);
                  }}
                >
                  Retry
                </button>
                <button onClick={() => commit(addTab(stateRef.current))}>New tab</button>
              </div>
            </div>
          )}
          {!article && !tab.loadError && tab.url === BLANK && (
            <div className="browser-empty">
              <h2>New Tab</h2>
              <p>Type an address or a search above. Web pages open in a tab view of their own, with none of the app's data or commands.</p>
              {!shell && <p>{TEXT.desktopOnly}</p>}
            </div>
          )}
          {!article && !tab.loadError && web && !shell && <div className="browser-empty"><p>{TEXT.desktopOnly}</p></div>}
          {!article && !tab.loadError && web && shell && offline && <div className="browser-empty"><p>Offline: web pages do not open until the network posture allows it.</p></div>}
        </div>
        {panelOpen && (
          <aside className="browser-ai" ref={panelRef} aria-label="AI side panel">
            <header>{tab.privacy === "private" ? "AI · PRIVATE" : "AI · OPEN"}</header>
            {tab.privacy === "private" ? (
              <p>{TEXT.panelPrivate}</p>
            ) : tab.url === BLANK ? (
              <p>{TEXT.panelNoPage}</p>
            ) : (
              <>
                <button onClick={() => void run("tldr")} disabled={!!panel?.loading}>
                  {panel?.tldr ? "Re-summarise" : "Summarise this page"}
                </button>
                {panel?.loading === "tldr" && <p>Reading…</p>}
                {panel?.tldr && <div className="browser-ai-answer"><AgentMarkdown text={panel.tldr} /></div>}
                <label>
                  Ask about this page
                  <textarea
                    ref={questionRef}
                    placeholder="What's the gist? What does it say about X?"
                    value={question}
                    onChange={(e) => setQuestion(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) void run("qa");
                    }}
                  />
                </label>
                <button onClick={() => void run("qa")} disabled={!!panel?.loading}>
                  Ask
                </button>
                {panel?.loading === "qa" && <p>Thinking…</p>}
                {panel?.answer && <div className="browser-ai-answer"><AgentMarkdown text={panel.answer} /></div>}
              </>
            )}
            {panel?.error && (
              <p className="browser-ai-error" role="alert">
                {panel.error}
              </p>
            )}
          </aside>
        )}
      </div>
    </div>
  );
}

function ReaderView({ article, tab, note, onNote, onExit }: { article: ReaderArticle; tab: BrowserTab; note?: string; onNote: (n: string) => void; onExit: () => void }) {
  const site = article.siteName || hostOf(tab.url);
  return (
    <div className="browser-reader" data-testid="browser-reader">
      <div className="browser-reader-bar">
        <span>{tab.privacy === "private" ? "READER · PRIVATE (no Zanu upgrade)" : "READER · OPEN"}</span>
        <span>· {article.readMinutes} min read</span>
        {site && <span>· {site}</span>}
        <button onClick={() => onNote(tab.privacy === "private" ? TEXT.aiCleanPrivate : TEXT.aiClean)}>AI clean ↑</button>
        <button onClick={onExit}>Exit ✕</button>
      </div>
      {note && <p className="browser-note">{note}</p>}
      <h1>{article.title}</h1>
      {article.byline && <p className="browser-byline">{article.byline}</p>}
      <p className="browser-chars">{article.length} chars</p>
      <SanitizedFrame html={article.contentHtml} title={article.title} />
    </div>
  );
}
