// The test seams of kvdb: what tests take from it.
import "./kvdb";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { memoryKeyValue } = testSeamsOf("photos/kvdb");
