// The photo tools of the agent catalogue: the canvas-context tools of the
// Photos canvas, the viewer edit, duplicates (find, and trash on the consent
// card), people and photo text. Every answer is one text, most of them JSON.

import { activeCanvas } from "../canvas/active";
import { consentAsker, dispatchSurfaceOp, NO_CARD, type DispatchRuntime, type PropertySchema, type ToolEntry } from "../agent/tools";
import { agentGetPhoto, agentSearchPhotos, agentSearchPhotosText } from "../commands/agent";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";
import { duplicateSetKey, scanDuplicates, trashCopies } from "./duplicateScan";
import { reclaimMb, type DuplicateGroup } from "./duplicates";
import { DEFAULT_EDIT, editOf, presetEdit, presetName, setEdit, withValue, type PhotoEdit } from "./edits";
import { faceModelsKnownAvailable, MODELS_MISSING_TOOL } from "./faces/models";
import { facesReady, findPerson, listPeople, mergePeople, photosOfName, renamePerson, together, useFaces } from "./faces/store";
import { useLibrary, viewTiles } from "./library";
import { fromRow, GROUP_LABEL, nameOf, tileOf, type PhotoTile } from "./model";
import { startOcrScan } from "./ocr/libraryScan";
import { ocrScanRunning } from "./ocr/scan";
import { ocrReady, searchPhotoText, setOcrEnabled, useOcr } from "./ocr/search";
import { openPhotoId, openViewer } from "./viewer";
import { PHOTO_TOOL_NAMES } from "./toolNames";

export const AGENT_ID = "interactive";
const N = PHOTO_TOOL_NAMES;

const json = (v: unknown) => JSON.stringify(v);
const str = (v: unknown) => (typeof v === "string" ? v.trim() : typeof v === "number" ? String(v) : "");
const truthy = (v: unknown) => v === true || v === "true";
const canvasOpen = () => activeCanvas()?.kind === "photos";
const DAY_MS = 86_400_000;

function dayStart(iso: string): number | null {
  const t = Date.parse(iso.length === 10 ? `${iso}T00:00:00` : iso);
  return Number.isFinite(t) ? t : null;
}

const view = (t: PhotoTile) => ({ id: t.id, name: t.name, takenAt: new Date(t.takenAt).toISOString() });

// ---- canvas context

async function searchTool(input: Record<string, unknown>): Promise<string> {
  const q = str(input.query).toLowerCase();
  const limit = Math.min(200, Math.max(1, Math.floor(Number(input.limit) || 50)));
  const from = str(input.date_from) ? dayStart(str(input.date_from)) : null;
  // `date_to` names a day: the whole of it is in.
  const toDay = str(input.date_to) ? dayStart(str(input.date_to)) : null;
  const to = toDay === null ? null : str(input.date_to).length === 10 ? toDay + DAY_MS - 1000 : toDay;
  if (isShell()) {
    const rows = await agentSearchPhotos(AGENT_ID, { date_from: from, date_to: to, by_exif_date: true, sort: "exif", limit: 200 });
    const hits = rows.map(fromRow).filter((p) => !q || p.relpath.toLowerCase().includes(q));
    return json({ photos: hits.slice(0, limit).map((p) => view(tileOf(p))), total: hits.length });
  }
  if (!canvasOpen()) return "photos canvas not active";
  const hits = viewTiles().filter((t) => (!q || t.name.toLowerCase().includes(q)) && (from === null || t.takenAt >= from) && (to === null || t.takenAt <= to));
  return json({ photos: hits.slice(0, limit).map(view), total: hits.length });
}

async function searchTextTool(input: Record<string, unknown>): Promise<string> {
  const q = str(input.query);
  if (!q) return "query is required";
  const k = Math.min(50, Math.max(1, Math.floor(Number(input.k) || 20)));
  if (isShell()) {
    const rows = await agentSearchPhotosText(AGENT_ID, q, k);
    return json({ photos: rows.map((r) => view(tileOf(fromRow(r)))), method: "semantic" });
  }
  if (!canvasOpen()) return "photos canvas not active";
  const lower = q.toLowerCase();
  return json({ photos: viewTiles().filter((t) => t.name.toLowerCase().includes(lower)).slice(0, k).map(view), method: "name-match" });
}

async function getTool(input: Record<string, unknown>): Promise<string> {
  const id = str(input.id);
  if (isShell() && /^\d+$/.test(id)) {
    const r = await agentGetPhoto(AGENT_ID, Number(id));
    if (!r) return json({ error: `photo ${id} not found` });
    const p = fromRow(r);
    return json({ id: String(p.id), name: nameOf(p.relpath), takenAt: new Date(p.exifDate ?? p.mtime).toISOString(), abspath: p.abspath });
  }
  const t = useLibrary.getState().tiles.find((x) => x.id === id);
  if (!t) return json({ error: `photo ${id} not found` });
  return json({ ...view(t), abspath: "" });
}

function groupByTool(input: Record<string, unknown>): string {
  const key = str(input.key).toLowerCase();
  if (!(key in GROUP_LABEL)) return `(${N.groupBy}: key must be one of year, month, date, name)`;
  if (!canvasOpen()) return "photos canvas not open — navigate to Photos first, then group.";
  const r = dispatchSurfaceOp(N.groupBy, "halm:photos-set-sort", { key });
  if (r.startsWith("(")) return r;
  return json({ ok: true, grouped_by: key, label: GROUP_LABEL[key] });
}

function numberArg(input: Record<string, unknown>): number | string {
  const n = Number(input.number);
  if (!Number.isInteger(n) || n < 1) return "number must be a positive integer (the on-screen number on the tile)";
  return n;
}

function showTool(input: Record<string, unknown>): string {
  const n = numberArg(input);
  if (typeof n === "string") return `(${N.show}: ${n})`;
  const r = dispatchSurfaceOp(N.show, "halm:photos-show-index", { number: n, ...(str(input.frame) ? { frame: str(input.frame) } : {}) });
  if (r.startsWith("(")) return r;
  return json({ ok: true, shown: n });
}

function selectTool(input: Record<string, unknown>): string {
  const n = numberArg(input);
  if (typeof n === "string") return `(${N.select}: ${n})`;
  const r = dispatchSurfaceOp(N.select, "halm:photos-select-index", { number: n });
  if (r.startsWith("(")) return r;
  return json({ ok: true, selected: n });
}

function numberPageTool(): string {
  const r = dispatchSurfaceOp(N.numberPage, "halm:photos-number-page", {});
  return r.startsWith("(") ? r : json({ ok: true, numbered: "on-screen photos" });
}

function liveNumbersTool(input: Record<string, unknown>): string {
  const on = input.on === undefined ? true : truthy(input.on);
  const r = dispatchSurfaceOp(N.liveNumbers, "halm:photos-live-numbers", { on });
  return r.startsWith("(") ? r : json({ ok: true, live_numbers: on });
}

// ---- edit

const EDIT_KEYS: [string, keyof PhotoEdit][] = [
  ["brightness", "brightness"],
  ["contrast", "contrast"],
  ["saturate", "saturate"],
  ["grayscale", "grayscale"],
  ["sepia", "sepia"],
  ["hue_rotate", "hueRotate"],
  ["blur", "blur"],
];

function editTool(input: Record<string, unknown>): string {
  const fail = (m: string) => `(${N.edit}: ${m})`;
  const id = openPhotoId();
  if (!id) return fail("no photo is open — ask the user to open a photo in the viewer first, then try again");
  const applied: string[] = [];
  let e = editOf(id);
  if (truthy(input.reset)) {
    e = { ...DEFAULT_EDIT };
    applied.push("reset");
  }
  if (str(input.preset)) {
    const p = presetName(str(input.preset));
    if (!p) return fail(`unknown preset "${str(input.preset)}" — try one of: bw, warm, cool, vivid, vintage, fade`);
    e = presetEdit(p);
    applied.push(`preset:${p}`);
  }
  for (const [arg, key] of EDIT_KEYS) {
    const v = input[arg];
    if (v === undefined || v === null || v === "") continue;
    const n = Number(v);
    if (!Number.isFinite(n)) return fail(`${arg} must be a number`);
    e = withValue(e, key, n);
    applied.push(`${arg}:${e[key] as number}`);
  }
  if (input.flip_horizontal !== undefined) {
    e = withValue(e, "flipH", truthy(input.flip_horizontal));
    applied.push(`flip_horizontal:${e.flipH}`);
  }
  if (input.rotate_by !== undefined && Number.isFinite(Number(input.rotate_by))) {
    e = withValue(e, "rotate", e.rotate + Number(input.rotate_by));
    applied.push(`rotate:${e.rotate}`);
  }
  if (!applied.length) return fail("nothing to apply — pass a preset, an adjustment (brightness/grayscale/…), rotate_by, flip_horizontal, or reset:true");
  setEdit(id, e);
  return json({ ok: true, applied, edit: e });
}

// ---- duplicates

const exactOf = (input: Record<string, unknown>) => truthy(input.exact_only) || input.near === false || input.near === "false";
const copiesOf = (groups: readonly DuplicateGroup[]) => groups.flatMap((g) => g.duplicates);
const bytesOf = (groups: readonly DuplicateGroup[]) => groups.reduce((s, g) => s + g.reclaimBytes, 0);

async function findDuplicatesTool(input: Record<string, unknown>): Promise<string> {
  const groups = await scanDuplicates(exactOf(input));
  const copies = copiesOf(groups);
  const examples = groups.flatMap((g) => g.duplicates.map((d) => ({ keep: g.keep.relpath, drop: d.relpath, reclaim: reclaimMb(d.sizeBytes) }))).slice(0, 8);
  return json({
    duplicateGroups: groups.length,
    redundantPhotos: copies.length,
    reclaimable: reclaimMb(bytesOf(groups)),
    examples,
    note: copies.length
      ? `Confirm with the user, then call ${N.trashDuplicates} with confirmed:true and expected_count:${copies.length}: it keeps the best photo of each group and moves the ${copies.length} redundant copies to the Trash.`
      : "No duplicates found.",
  });
}

async function trashNow(groups: readonly DuplicateGroup[]): Promise<string> {
  const copies = copiesOf(groups);
  const { trashed, errors } = await trashCopies(copies);
  const mb = reclaimMb(trashed.reduce((s, p) => s + p.sizeBytes, 0));
  if (trashed.length) toast(`Trashed ${trashed.length} duplicate(s) (${mb})${errors.length ? ` (${errors.length} couldn't be moved)` : ""} — recoverable in OS Trash`);
  else toast(`Couldn't trash the duplicates (${errors.length} failed — see the reply).`);
  void import("./library").then((m) => m.loadLibrary({ fresh: true }));
  return json({
    ok: errors.length === 0,
    trashed: trashed.length,
    failed: errors.length,
    keptOnePerGroup: groups.length,
    reclaimed: mb,
    errors: errors.slice(0, 5),
    note: errors.length ? "Some copies could not be moved to the Trash; they stay in the library." : "The redundant copies are in the system Trash and can be restored from there.",
  });
}

async function trashDuplicatesTool(input: Record<string, unknown>, runtime: DispatchRuntime): Promise<string> {
  const exact = exactOf(input);
  const groups = await scanDuplicates(exact);
  const copies = copiesOf(groups);
  if (!copies.length) return json({ ok: true, trashed: 0, note: "No duplicates to remove." });
  if (!truthy(input.confirmed))
    return json({
      confirm_required: true,
      wouldTrash: copies.length,
      keptOnePerGroup: groups.length,
      reclaim: reclaimMb(bytesOf(groups)),
      note: `Ask the user to confirm moving ${copies.length} redundant copies to the Trash, then call again with confirmed:true and expected_count:${copies.length}.`,
    });
  const expected = Number(input.expected_count);
  if (input.expected_count === undefined || expected !== copies.length)
    return json({
      confirm_required: true,
      wouldTrash: copies.length,
      note: `The duplicate set changed (you confirmed ${input.expected_count ?? "no count"}, now ${copies.length}) — re-confirm the new count with the user before trashing.`,
    });
  // A delete: the card shows the count and the paths; nothing moves before the click.
  const ask = consentAsker();
  if (!ask) return NO_CARD(N.trashDuplicates);
  const frozen = duplicateSetKey(groups);
  const paths = copies.map((p) => p.relpath);
  const describe = `Moves ${copies.length} duplicate photo(s) (${reclaimMb(bytesOf(groups))}) to the system Trash, keeping the best of each of ${groups.length} group(s): ${paths.slice(0, 12).join(", ")}${paths.length > 12 ? ", …" : ""}.`;
  const def = photoToolTable().find((e) => e.def.name === N.trashDuplicates)!.def;
  return ask({
    runId: runtime.runId ?? null,
    tool: { name: N.trashDuplicates, description: describe, inputSchema: def.inputSchema },
    args: input,
    signal: runtime.signal,
    restage: async () => ({ refused: "the copies to trash are fixed on this card — ask again to change them" }),
    dispatch: async () => {
      const now = await scanDuplicates(exact);
      if (duplicateSetKey(now) !== frozen)
        return json({
          confirm_required: true,
          wouldTrash: copiesOf(now).length,
          note: `The duplicate set changed (you confirmed ${copies.length}, now ${copiesOf(now).length}) — re-confirm the new count with the user before trashing.`,
        });
      return trashNow(now);
    },
  });
}

// ---- people

const FACES_OFF = "(face search is off — ask the user to click “Enable face search” in the Photos People panel, then scan)";
function facesRefusal(): string | null {
  if (!faceModelsKnownAvailable()) return MODELS_MISSING_TOOL;
  if (!useFaces.getState().enabled) return FACES_OFF;
  return null;
}
const namedPeople = () => listPeople().filter((p) => p.name);
const tilesOf = (ids: readonly string[]) => {
  const set = new Set(ids);
  return useLibrary.getState().tiles.filter((t) => set.has(t.id));
};

function faceSearchTool(input: Record<string, unknown>): string {
  const refusal = facesRefusal();
  if (refusal) return refusal;
  const person = str(input.person);
  if (!person) {
    const people = namedPeople().map((p) => ({ name: p.name, photos: p.photos }));
    return json(people.length ? { people } : { people: [], note: "No one is named yet. The user can open a person in the People panel and give them a name." });
  }
  const p = findPerson(person);
  if (!p) return `(no one named "${person}" in the face index — known people: ${namedPeople().map((x) => x.name).join(", ") || "none"})`;
  const photos = photosOfName(person);
  if (!canvasOpen()) return `(Found ${photos.length} photos of "${p.name}", but the Photos canvas isn't open — open Photos and ask again to see them.)`;
  dispatchSurfaceOp(N.faceSearch, "halm:photos-face-search", { name: p.name });
  return json({ ok: true, opened: p.name, photos: photos.length });
}

function peopleListTool(): string {
  const refusal = facesRefusal();
  if (refusal) return refusal;
  const all = listPeople();
  return json({ named: all.filter((p) => p.name).map((p) => ({ name: p.name, photos: p.photos })), unnamedClusters: all.filter((p) => !p.name).length });
}

function renameTool(input: Record<string, unknown>): string {
  const refusal = facesRefusal();
  if (refusal) return refusal;
  const person = str(input.person);
  const to = str(input.new_name);
  if (!to) return "(new_name is empty)";
  const p = findPerson(person);
  if (!p) return `(no one named "${person}" in the face index)`;
  renamePerson(p.id, to);
  return json({ ok: true, renamed: p.name, to });
}

function mergeTool(input: Record<string, unknown>): string {
  const refusal = facesRefusal();
  if (refusal) return refusal;
  const a = str(input.person_a);
  const b = str(input.person_b);
  const keep = findPerson(a);
  if (!keep) return `(no one named "${a}" in the face index)`;
  const others = Object.values(useFaces.getState().people).filter((p) => p.id !== keep.id && p.name);
  if (b) {
    const lb = b.toLowerCase();
    const fold = others.find((p) => p.name!.toLowerCase() === lb) ?? others.find((p) => p.name!.toLowerCase().includes(lb));
    if (!fold) return `(no second person named "${b}" to merge)`;
    mergePeople(keep.id, fold.id);
    return json({ ok: true, kept: keep.name, merged: fold.name, note: "Remembered — they will stay together from now on." });
  }
  const same = others.filter((p) => p.name!.toLowerCase() === keep.name!.toLowerCase());
  if (!same.length) return `(only one cluster is named "${keep.name}" — nothing to merge)`;
  let id = keep.id;
  for (const p of same) id = mergePeople(id, p.id) ?? id;
  return json({ ok: true, kept: keep.name, merged: same.length, photosNow: photosOfName(keep.name!).length, note: "Remembered — they will stay together from now on." });
}

function togetherTool(input: Record<string, unknown>): string {
  const refusal = facesRefusal();
  if (refusal) return refusal;
  const names = Array.isArray(input.people) ? input.people.map(str).filter(Boolean) : [];
  if (names.length < 2) return '(need at least two names — e.g. {"people": ["Sam", "Mom"]}. For one person use face_search.)';
  const found = names.map((n) => findPerson(n));
  const missing = names.filter((_, i) => !found[i]);
  if (missing.length) return `(no one named "${missing.join(", ")}" in the face index)`;
  const ids = [...new Set(found.map((p) => p!.id))];
  if (ids.length < 2) return `(those names resolve to the same person, "${found[0]!.name}" — "together" needs two different people.)`;
  const shots = together(ids);
  const people = found.map((p) => p!.name);
  if (!shots.length) return json({ ok: true, people, together: 0, note: "No photos have all of them in the same shot." });
  if (!canvasOpen()) return `(${people[0]} & ${people[1]} appear together in ${shots.length} photos, but the Photos canvas isn't open — open Photos and ask again to see them.)`;
  dispatchSurfaceOp(N.together, "halm:photos-people-together", { names: people });
  return json({ ok: true, people, together: shots.length });
}

// ---- photo text

function ocrSearchTool(input: Record<string, unknown>, runtime: DispatchRuntime): string {
  const query = str(input.query);
  if (!query) return "(no query given)";
  const s = useOcr.getState();
  if (!s.enabled) {
    if (runtime.context === "autonomous")
      return json({ query, matches: 0, enabled: false, note: `Photo-text search is not enabled. It reads text from every photo on-device and is opt-in; the user can turn it on (${N.ocrScan}) when they are present.` });
    setOcrEnabled(true);
    startOcrScan();
    return json({ query, matches: 0, started: true, note: "Photo-text search wasn't on yet — I just started reading the text in your photos on-device (offline). This runs in the background and takes a little while; ask me the same thing again in a moment." });
  }
  const hits = searchPhotoText(query, 40);
  if (!hits.length) {
    const p = s.progress;
    return json({ query, matches: 0, scannedPhotos: Object.keys(s.scanned).length, note: `No photos with the text "${query}".${p.running ? ` A scan is still running (${p.done}/${p.total}) — ask again shortly.` : ""}` });
  }
  let shown = 0;
  if (runtime.context !== "autonomous") {
    const tiles = tilesOf(hits.map((h) => h.photoId));
    if (tiles.length && openViewer(tiles, 0, { label: `Photos with “${query}”` })) shown = tiles.length;
  }
  return json({ query, matches: hits.length, shown, photos: hits.map((h) => ({ name: h.name, text: h.snippet })) });
}

function ocrScanTool(): string {
  if (ocrScanRunning()) return json({ ok: true, alreadyRunning: true, progress: useOcr.getState().progress, note: "A text scan is already running in the background." });
  startOcrScan();
  return json({ ok: true, note: `Photo-text search enabled — reading text from your photos in the background. Search with ${N.ocrSearch} once it has made progress.` });
}

// ---- the table

const s = (description: string): PropertySchema => ({ type: "string", description });
const n = (description: string): PropertySchema => ({ type: "number", description });
const b = (description: string): PropertySchema => ({ type: "boolean", description });

type Run = (input: Record<string, unknown>, runtime: DispatchRuntime) => Promise<string> | string;
function entry(name: string, description: string, properties: Record<string, PropertySchema>, run: Run, extra: Partial<ToolEntry> = {}, required?: string[]): ToolEntry {
  return {
    def: { name, description, inputSchema: { type: "object", properties, ...(required ? { required } : {}) } },
    dispatch: async (input, runtime) => {
      try {
        // The indexes are read from their databases before any tool looks at (or changes) them.
        await Promise.all([facesReady(), ocrReady()]);
        return await run(input ?? {}, runtime);
      } catch (e) {
        return `(${name}: ${errorText(e)})`;
      }
    },
    ...extra,
  };
}

export function photoToolTable(): ToolEntry[] {
  return [
    entry(N.search, "Finds photos by name keyword and date range (ISO dates; date_to includes the whole day).", { query: s("Name keyword."), date_from: s("ISO date."), date_to: s("ISO date, inclusive."), limit: n("At most 200 (50).") }, searchTool),
    entry(N.searchText, "Finds photos by what they show (semantic search in the desktop app).", { query: s("What the photo shows."), k: n("At most 50 (20).") }, searchTextTool, {}, ["query"]),
    entry(N.get, "One photo by id: name, date taken and path.", { id: s("Photo id.") }, getTool),
    entry(N.groupBy, "Sorts and groups the Photos canvas: year, month or date (newest first) or name (alphabetical).", { key: { type: "string", enum: ["year", "month", "date", "name"] } }, groupByTool),
    entry(N.show, "Opens a photo in the viewer by its on-screen number (frame: \"ordinal\" counts in view order).", { number: n("The number on the tile."), frame: s("ordinal to count in view order.") }, showTool),
    entry(N.select, "Toggles the selection of a photo by its on-screen number.", { number: n("The number on the tile.") }, selectTool),
    entry(N.numberPage, "Numbers the photos on screen.", {}, numberPageTool),
    entry(N.liveNumbers, "Turns live numbering (renumbered on every scroll) on or off.", { on: b("Default true.") }, liveNumbersTool),
    entry(
      N.edit,
      "Edits the photo open in the viewer without changing the file: a preset (bw, warm, cool, vivid, vintage, fade), adjustments, rotation, mirror or reset.",
      { reset: b("Clear all edits."), preset: s("bw, warm, cool, vivid, vintage or fade."), brightness: n("0–2."), contrast: n("0–2."), saturate: n("0–3."), grayscale: n("0–1."), sepia: n("0–1."), hue_rotate: n("Degrees."), blur: n("0–20 px."), flip_horizontal: b("Mirror."), rotate_by: n("Degrees, quarter turns.") },
      editTool,
    ),
    entry(N.findDuplicates, "Finds duplicate and near-duplicate photos in the library (exact_only for identical ones).", { exact_only: b("Identical hashes only."), near: b("false: identical only.") }, findDuplicatesTool),
    entry(
      N.trashDuplicates,
      "Moves the redundant copies of duplicate photos to the system Trash, keeping the best of each group. Needs confirmed:true and the expected_count the user agreed to; the user approves on a card.",
      { exact_only: b("Identical hashes only."), confirmed: b("The user agreed."), expected_count: n("The number of copies the user agreed to trash.") },
      trashDuplicatesTool,
      { consent: { kind: "own" } },
    ),
    entry(N.faceSearch, "Without a person: the named people. With one: opens their photos on the Photos canvas.", { person: s("A name.") }, faceSearchTool),
    entry(N.peopleList, "The people found in the photos: named ones with photo counts, and how many are unnamed.", {}, peopleListTool),
    entry(N.rename, "Renames a person of the face index.", { person: s("Current name."), new_name: s("New name.") }, renameTool),
    entry(N.merge, "Merges two people (or every cluster sharing person_a's name) into one.", { person_a: s("The person kept."), person_b: s("The person folded in.") }, mergeTool),
    entry(N.together, "Photos in which two or more people appear together.", { people: { type: "array", items: { type: "string" }, description: "Two or more names." } }, togetherTool),
    entry(N.ocrSearch, "Finds photos by the text written in them (screenshots, signs, documents), read on this device.", { query: s("Words to find.") }, ocrSearchTool),
    entry(N.ocrScan, "Starts reading the text in the user's photos on this device (opt-in).", {}, ocrScanTool),
  ];
}

