// The Photos canvas: the watched library in a grid grouped by month, with
// sorting, search, on-screen numbers, selection, folders, People and the
// viewer. Surface operations from the tools and the router land here.

import { useCallback, useEffect, useImperativeHandle, useRef, useState } from "react";
import { registerNavigationProvider, type NavigationProvider } from "../actions/navProvider";
import { acted, fail, onDomAction } from "../core/actionBus";
import { isShell } from "../core/shell";
import { toast } from "../core/toast";
import type { CanvasHandle, CanvasProps } from "../canvas/registry";
import { PeoplePanel } from "./faces/PeoplePanel";
import { PersonView } from "./faces/PersonView";
import { TextPanel } from "./ocr/TextPanel";
import { findPerson, together, useFaces } from "./faces/store";
import { addFolder, ADD_FOLDER, folderName, removeFolder } from "./folders";
import { Grid } from "./Grid";
import { addLocalImages, renameLocalPhoto, toggleLocalFavorites, undoLocal, useLocalLibrary } from "./localLibrary";
import { migrateLocalLibrary } from "./migration";
import {
  clearSelection,
  clickTile,
  deleteSelected,
  loadLibrary,
  numberPage,
  recount,
  RECOUNT_MS,
  reportVisible,
  setLive,
  setSearch,
  setSort,
  toggleSelected,
  useLibrary,
  viewTiles,
} from "./library";
import { sortKeyOf, type PhotoTile, type SortKey } from "./model";
import { resolveNumber } from "./numbering";
import { openViewer } from "./viewer";
import "./photos.css";

export const DESKTOP_LIMITS = {
  rename: "Rename is not available on desktop photos yet.",
  favorites: "Favorites are not available on desktop photos yet.",
  drop: "Drag-drop import is not available on desktop yet — use Add Folder instead.",
  importPicker: "On desktop, use Add Folder to import photos.",
} as const;

/** Opens the viewer on a photo of the current view by its number. */
export function showNumber(number: unknown, frame?: string): { ok: true; shown: string } | { error: string } {
  const s = useLibrary.getState();
  const view = viewTiles(s);
  const r = resolveNumber(number, view.map((t) => t.id), s.numbering, frame);
  if ("error" in r) return r;
  openViewer(view, r.index);
  return { ok: true, shown: view[r.index]!.name };
}

export function selectNumber(number: unknown): { ok: true; selected: string } | { error: string } {
  const s = useLibrary.getState();
  const view = viewTiles(s);
  const r = resolveNumber(number, view.map((t) => t.id), s.numbering);
  if ("error" in r) return r;
  toggleSelected(r.id);
  return { ok: true, selected: view[r.index]!.name };
}

/** The library entries on the left, for keyboard and voice navigation. */
export function libraryNavigation(): NavigationProvider {
  const targets = () => {
    const albums = [...new Set(useLibrary.getState().tiles.map((t) => t.album).filter((a): a is string => !!a))];
    return [
      { id: "__all__", label: "All Photos", kind: "library" },
      { id: "__fav__", label: "Favorites", kind: "library" },
      ...albums.map((a) => ({ id: a, label: a, kind: "album" })),
    ];
  };
  const step = (by: number) => {
    const ts = targets();
    const at = ts.findIndex((t) => t.id === useLibrary.getState().target);
    const next = ts[at + by];
    if (!next) return false;
    useLibrary.setState({ target: next.id, numbering: null });
    return true;
  };
  return {
    targets,
    goto: (id) => {
      if (!targets().some((t) => t.id === id)) return false;
      useLibrary.setState({ target: id, numbering: null });
      return true;
    },
    next: () => step(1),
    prev: () => step(-1),
    up: () => false,
  };
}

function personTiles(photoIds: readonly string[]): PhotoTile[] {
  const set = new Set(photoIds);
  return useLibrary.getState().tiles.filter((t) => set.has(t.id));
}

/** Images added outside the shell; says how many. */
async function importFiles(files: readonly File[]): Promise<void> {
  const n = await addLocalImages(files);
  toast(n ? `Added ${n} photo(s).` : "No images to add.");
}

/** What a selection action does in the shell (not yet there) and outside it (the local library). */
function favoriteSelected(): void {
  if (isShell()) return void toast(DESKTOP_LIMITS.favorites);
  void toggleLocalFavorites(new Set(useLibrary.getState().selected));
}

function RenameControl({ id, name, onDone }: { id: string; name: string; onDone: () => void }) {
  const [text, setText] = useState(name);
  const done = (save: boolean) => {
    if (save && text.trim() && text.trim() !== name) void renameLocalPhoto(id, text);
    onDone();
  };
  return (
    <input
      aria-label="Photo name"
      autoFocus
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => done(true)}
      onKeyDown={(e) => (e.key === "Enter" ? done(true) : e.key === "Escape" ? done(false) : undefined)}
    />
  );
}

export default function PhotosCanvas({ handleRef }: CanvasProps) {
  const lib = useLibrary();
  const canUndo = useLocalLibrary((s) => s.undo.length > 0);
  const picker = useRef<HTMLInputElement>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [searchText, setSearchText] = useState(lib.search);
  const [person, setPerson] = useState<string | null>(null);
  const faces = useFaces();
  const view = viewTiles(lib);

  useEffect(() => {
    void loadLibrary({ fresh: true });
    // An old page-side library moves into the core once; what it moved is listed by a second load.
    if (isShell())
      void migrateLocalLibrary().then(
        (r) => void (r.migrated > 0 && loadLibrary({ fresh: true })),
        () => undefined,
      );
    const t = setInterval(() => void recount(), RECOUNT_MS);
    return () => clearInterval(t);
  }, []);

  useEffect(() => registerNavigationProvider(libraryNavigation()), []);

  // Outside the shell a pasted image joins the local library.
  useEffect(() => {
    if (isShell()) return;
    const onPaste = (e: ClipboardEvent) => {
      const files = [...(e.clipboardData?.files ?? [])].filter((f) => f.type.startsWith("image/"));
      if (!files.length) return;
      e.preventDefault();
      void importFiles(files);
    };
    window.addEventListener("paste", onPaste);
    return () => window.removeEventListener("paste", onPaste);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
      if (e.key === "Escape" && useLibrary.getState().selected.size) clearSelection();
      else if (e.key === "Delete" && useLibrary.getState().selected.size) void deleteSelected();
      else if (!isShell() && (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "z" && undoLocal()) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    const offs = [
      onDomAction<{ key?: string }>("halm:photos-set-sort", (ev) => {
        const raw = ev.detail?.key;
        if (!raw) return fail("no sort key in event detail");
        const k = sortKeyOf(String(raw));
        if (!k) return fail(`unknown sort key "${String(raw)}"`);
        setSort(k);
        return acted(`sorted: ${k}`);
      }),
      onDomAction("halm:photos-number-page", () => acted(`numbered ${numberPage()} photo(s) on screen`)),
      onDomAction<{ on?: boolean }>("halm:photos-live-numbers", (ev) => {
        const on = typeof ev.detail?.on === "boolean" ? ev.detail.on : !useLibrary.getState().live;
        setLive(on);
        return acted(`live numbers ${on ? "on" : "off"}`);
      }),
      onDomAction<{ number?: unknown; frame?: string }>("halm:photos-show-index", (ev) => {
        const r = showNumber(ev.detail?.number, ev.detail?.frame);
        return "error" in r ? fail(r.error) : acted(`showing ${r.shown}`, r);
      }),
      onDomAction<{ number?: unknown }>("halm:photos-select-index", (ev) => {
        const r = selectNumber(ev.detail?.number);
        return "error" in r ? fail(r.error) : acted(`toggled ${r.selected}`, r);
      }),
      onDomAction<{ name?: string }>("halm:photos-face-search", (ev) => {
        const name = String(ev.detail?.name ?? "").trim();
        if (!name) return fail("no name in face-search event");
        const p = findPerson(name);
        if (!p) return fail(`No one named “${name}” yet — enable face search, scan, then name them.`);
        setPerson(p.id);
        return acted(`showing photos of ${p.name}`);
      }),
      onDomAction<{ names?: unknown }>("halm:photos-people-together", (ev) => {
        const names = Array.isArray(ev.detail?.names) ? (ev.detail.names as unknown[]).map((n) => String(n).trim()).filter(Boolean) : [];
        if (names.length < 2) return fail("people-together needs ≥2 names");
        const found = names.map((n) => findPerson(n));
        if (found.some((p) => !p)) return fail(`No one named “${names.filter((_, i) => !found[i]).join(", ")}” yet — scan and name them first.`);
        const ids = found.map((p) => p!.id);
        const shots = personTiles(together(ids));
        openViewer(shots, 0, { label: `${found[0]!.name} & ${found[1]!.name}` });
        setPerson(`${ids[0]!}|${ids[1]!}`);
        return acted(`showing ${found[0]!.name} & ${found[1]!.name} together`);
      }),
    ];
    return () => offs.forEach((f) => f());
  }, []);

  useImperativeHandle(
    handleRef,
    (): CanvasHandle => ({
      getText: () => viewTiles().map((t) => t.name).join("\n"),
      getJson: () => ({ photos: viewTiles().map((t) => ({ id: t.id, name: t.name, takenAt: new Date(t.takenAt).toISOString() })) }),
      getSelection: () => `${useLibrary.getState().selected.size} selected`,
      hasSelection: () => useLibrary.getState().selected.size > 0,
      setContent: () => {},
      importPhotos: () => {
        if (isShell()) toast(DESKTOP_LIMITS.importPicker);
        else picker.current?.click();
      },
      setSort: (key: unknown) => {
        const k = sortKeyOf(String(key ?? ""));
        if (k) setSort(k);
        return k !== null;
      },
      getOnScreen: () => {
        const s = useLibrary.getState();
        const byId = new Map(s.tiles.map((t) => [t.id, t] as const));
        return (s.numbering?.ids ?? []).map((id, i) => ({ n: i + 1, id, name: byId.get(id)?.name ?? "" }));
      },
    }),
    [],
  );

  const onTile = useCallback(
    (t: PhotoTile, e: React.MouseEvent) => {
      if (clickTile(t.id, { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey }) === "open") openViewer(view, view.indexOf(t));
    },
    [view],
  );

  const albums = [...new Set(lib.tiles.map((t) => t.album).filter((a): a is string => !!a))];
  const personView = person ? faces.people[person.split("|")[0]!] : undefined;

  return (
    <div
      className="photos-canvas"
      data-photos-canvas
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        if (isShell()) toast(DESKTOP_LIMITS.drop);
        else void importFiles([...e.dataTransfer.files]);
      }}
    >
      <input
        ref={picker}
        type="file"
        accept="image/*"
        multiple
        hidden
        data-photos-import
        onChange={(e) => {
          const files = [...(e.target.files ?? [])];
          e.target.value = "";
          if (files.length) void importFiles(files);
        }}
      />
      <aside className="photos-side">
        <section>
          <h4>Library</h4>
          <ul className="photos-targets">
            <li><button type="button" aria-pressed={lib.target === "__all__"} onClick={() => useLibrary.setState({ target: "__all__" })}>All Photos <span className="muted">{lib.tiles.length}</span></button></li>
            <li><button type="button" aria-pressed={lib.target === "__fav__"} onClick={() => (isShell() ? toast(DESKTOP_LIMITS.favorites) : useLibrary.setState({ target: "__fav__", numbering: null }))}>Favorites</button></li>
            {albums.map((a) => (
              <li key={a}><button type="button" aria-pressed={lib.target === a} onClick={() => useLibrary.setState({ target: a })}>{a}</button></li>
            ))}
          </ul>
        </section>
        {isShell() && (
          <section>
            <h4>Folders</h4>
            <ul className="photos-folders" data-photos-folders>
              {lib.dirs.map((d) => (
                <li key={d.abspath} title={d.abspath}>
                  <span>{folderName(d.abspath)}</span> <span className="muted">{d.count}</span>
                  <button type="button" className="link" aria-label={`Remove ${folderName(d.abspath)}`} onClick={() => void removeFolder(d.abspath)}>Remove</button>
                </li>
              ))}
            </ul>
            <button type="button" onClick={() => void addFolder()}>{ADD_FOLDER}</button>
          </section>
        )}
        <PeoplePanel onPerson={setPerson} />
        <TextPanel />
      </aside>
      <main className="photos-main">
        <div className="photos-toolbar">
          <input
            type="search"
            placeholder="Search photos"
            value={searchText}
            onChange={(e) => {
              setSearchText(e.target.value);
              setSearch(e.target.value);
            }}
          />
          <select aria-label="Sort" value={lib.sort} onChange={(e) => setSort(e.target.value as SortKey)}>
            <option value="newest">Newest</option>
            <option value="oldest">Oldest</option>
            <option value="name">Name</option>
          </select>
          {/* The numbers are for saying “open 3” or “select 2 and 5” in the prompt bar or by voice. */}
          <button type="button" title="Put a number on each photo on screen, to name it by number (“open 3”)" onClick={() => numberPage()}>
            Number photos
          </button>
          <button type="button" aria-pressed={lib.live} title="Keep numbers on the photos while you scroll" onClick={() => setLive(!lib.live)}>
            Keep numbers
          </button>
          {!isShell() && (
            <>
              <button type="button" onClick={() => picker.current?.click()}>Import</button>
              <button type="button" disabled={!canUndo} onClick={() => undoLocal()}>Undo</button>
            </>
          )}
          {lib.selected.size > 0 && (
            <>
              <span className="muted">{lib.selected.size} selected</span>
              <button type="button" onClick={favoriteSelected}>Favorite</button>
              {lib.selected.size === 1 &&
                (renaming ? (
                  <RenameControl id={renaming} name={lib.tiles.find((t) => t.id === renaming)?.name ?? ""} onDone={() => setRenaming(null)} />
                ) : (
                  <button type="button" onClick={() => (isShell() ? toast(DESKTOP_LIMITS.rename) : setRenaming([...lib.selected][0]!))}>Rename</button>
                ))}
              <button type="button" onClick={() => void deleteSelected()}>Delete</button>
            </>
          )}
          <span className="muted photos-count">{view.length} photo(s)</span>
        </div>
        {personView ? (
          <PersonView
            personId={personView.id}
            withId={person?.includes("|") ? person.split("|")[1] : null}
            tilesOf={personTiles}
            onBack={() => setPerson(null)}
            onPerson={setPerson}
          />
        ) : lib.error ? (
          <p className="photos-empty" data-photos-error>Couldn't load photos: {lib.error}</p>
        ) : !lib.loaded ? (
          <p className="photos-empty">Loading photos…</p>
        ) : view.length === 0 ? (
          <p className="photos-empty" data-photos-empty>
            {lib.search ? `No photos match “${lib.search}”.` : isShell() ? `No photos yet. Use “${ADD_FOLDER}” to watch a folder of pictures.` : "No photos yet. Paste or drop images here, or use Import."}
          </p>
        ) : (
          <Grid tiles={view} sort={lib.sort} selected={lib.selected} numbering={lib.numbering} badge={lib.badge} onTile={onTile} onVisible={reportVisible} />
        )}
      </main>
    </div>
  );
}
