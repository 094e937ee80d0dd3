// The test seams of export: what tests take from it.
import "./export";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { pandocArgsFor } = testSeamsOf("research/export");
