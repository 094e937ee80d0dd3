// Artifact regions: stable anchors for the parts of an artifact.
export { detectRegions, tokens, type Candidate, type RegionKind, type Signature } from "./detect";
export { assignIds, dice, mintBase, similarity, type Assignment, type RegionMap, type RegionRecord } from "./match";
export {
  EMPTY_ARTIFACT_REGIONS,
  REGIONS_VERSION,
  autoClose,
  committedArtifactFields,
  contentVerdict,
  looksClosed,
  normalizeArtifact,
  normalizeForCreate,
  normalizeForWrite,
  readArtifactRegions,
  readRegionMap,
  regionById,
  regionSelector,
  sha256Hex,
  type Normalized,
} from "./normalize";
export { cutBytes, outline, regionViews, resolveSelector, searchRegions } from "./query";
