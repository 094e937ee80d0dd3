// The test seams of source: what tests take from it.
import "./source";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { pieceFallbackTitle } = testSeamsOf("research/source");
