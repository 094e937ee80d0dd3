// The test seams of history: what tests take from it.
import "./history";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { closeHistory } = testSeamsOf("browser/history");
