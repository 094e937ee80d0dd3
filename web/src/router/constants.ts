// The resolver's thresholds. Three of them can be changed when the page is
// built (QUORIN_TAU_ANN, QUORIN_ANN_FLOOR, QUORIN_SURFACE_ANN).

export const TAU_DISPATCH = 0.85;
export const TAU_PREVIEW = 0.65;
export const TAU_ALTERNATIVE = 0.4;
export const MU_DECISIVE = 0.2;
export const TAU_ANN_SEMANTIC = 0.62;
export const TAU_ANN_HASH = 0.85;
export const ANN_FLOOR = 0.55;
export const IN_SURFACE_BONUS = 0.1;
export const CROSS_SURFACE_BONUS = 0.2;
/** Scores and margins are doubles: 0.70 − 0.50 must count as a margin of 0.2. */
export const EPSILON = 1e-9;

export const atLeast = (v: number, floor: number) => v >= floor - EPSILON;

function num(raw: string, fallback: number): number {
  if (raw.trim() === "") return fallback;
  const v = Number(raw);
  return Number.isFinite(v) ? v : fallback;
}

export interface ResolverConstants {
  tauDispatch: number;
  tauPreview: number;
  tauAlternative: number;
  muDecisive: number;
  /** The lone-ANN bar with a real embedding model; the hash embedder uses TAU_ANN_HASH unless overridden. */
  tauAnnDispatch: number;
  annFloor: number;
  inSurfaceBonus: number;
  crossSurfaceBonus: number;
}

export interface BuildDefines {
  tauAnn: string;
  annFloor: string;
  surfaceAnn: string;
}

export const BUILD_DEFINES: BuildDefines = {
  tauAnn: typeof __QUORIN_TAU_ANN__ === "string" ? __QUORIN_TAU_ANN__ : "",
  annFloor: typeof __QUORIN_ANN_FLOOR__ === "string" ? __QUORIN_ANN_FLOOR__ : "",
  surfaceAnn: typeof __QUORIN_SURFACE_ANN__ === "string" ? __QUORIN_SURFACE_ANN__ : "",
};

/** The constants for an embedder kind, with the build's overrides. */
export function resolverConstants(embedder: "semantic" | "hash", defines: BuildDefines = BUILD_DEFINES): ResolverConstants {
  const tauAnn = num(defines.tauAnn, NaN);
  return {
    tauDispatch: TAU_DISPATCH,
    tauPreview: TAU_PREVIEW,
    tauAlternative: TAU_ALTERNATIVE,
    muDecisive: MU_DECISIVE,
    tauAnnDispatch: Number.isFinite(tauAnn) ? tauAnn : embedder === "semantic" ? TAU_ANN_SEMANTIC : TAU_ANN_HASH,
    annFloor: num(defines.annFloor, ANN_FLOOR),
    inSurfaceBonus: IN_SURFACE_BONUS,
    crossSurfaceBonus: CROSS_SURFACE_BONUS,
  };
}

/** "0" turns off the per-surface index (every example goes to the "*" partition). */
export const surfaceAnnEnabled = (defines: BuildDefines = BUILD_DEFINES) => defines.surfaceAnn.trim() !== "0";

export const DEFAULT_MAX_DEPTH = 4;
export const BUILD_MAX_DEPTH = typeof __HALM_ACTION_MAX_DEPTH__ === "string" ? __HALM_ACTION_MAX_DEPTH__ : "";
