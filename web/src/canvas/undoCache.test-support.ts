// The test seams of undoCache: what tests read of the pages it keeps histories for.
import "./undoCache";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { cachedHistoryPages } = testSeamsOf("canvas/undoCache");
