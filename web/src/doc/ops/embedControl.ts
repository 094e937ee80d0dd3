// The arithmetic of adjusting an embedded diagram: width and zoom steps and
// their bounds.

export interface EmbedAttrs { widthPct: number | null; zoomPct: number | null; align: "left" | "right" | null }

export type EmbedChange = { ok: true; attrs: EmbedAttrs } | { ok: false; reason: string };

export function applyEmbedOp(cur: EmbedAttrs, op: string, detail: { zoomPct?: unknown; widthPct?: unknown; align?: unknown } = {}): EmbedChange {
  const W = cur.widthPct ?? 100;
  const Z = cur.zoomPct ?? 100;
  const zoom = (z: number): number | null => (!Number.isFinite(z) || z <= 100 ? null : Math.min(400, z));
  switch (op) {
    case "bigger":
      return { ok: true, attrs: { ...cur, widthPct: Math.min(100, W + 15) } };
    case "smaller":
      return { ok: true, attrs: { ...cur, widthPct: Math.max(15, W - 15) } };
    case "fit":
      return { ok: true, attrs: { ...cur, widthPct: null, zoomPct: null } };
    case "zoom_in":
      return { ok: true, attrs: { ...cur, zoomPct: Math.min(400, Math.round(Z * 1.25)) } };
    case "zoom_out":
      return { ok: true, attrs: { ...cur, zoomPct: zoom(Math.round(Z / 1.25)) } };
    case "zoom":
      return { ok: true, attrs: { ...cur, zoomPct: zoom(Number(detail.zoomPct)) } };
    case "width": {
      const w = Number(detail.widthPct);
      if (!Number.isFinite(w)) return { ok: false, reason: `unknown embed op "${op}"` };
      return { ok: true, attrs: { ...cur, widthPct: Math.max(15, Math.min(100, Math.round(w))) } };
    }
    case "align": {
      const a = String(detail.align ?? "");
      if (a === "left" || a === "right") return { ok: true, attrs: { ...cur, align: a } };
      if (a === "center") return { ok: true, attrs: { ...cur, align: null } };
      return { ok: false, reason: `unknown embed op "${op}"` };
    }
    default:
      return { ok: false, reason: `unknown embed op "${op}"` };
  }
}
