// Artifact regions: stable anchors for the parts of an artifact.

export { type RegionMap } from "./match";
export {
  looksClosed, normalizeArtifact, normalizeForCreate, normalizeForWrite, readArtifactRegions, readRegionMap, sha256Hex,
} from "./normalize";
export { outline, resolveSelector, searchRegions } from "./query";
