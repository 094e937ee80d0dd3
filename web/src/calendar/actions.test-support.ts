// The test seams of actions: what tests take from it.
import "./actions";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { queryPatternOf } = testSeamsOf("calendar/actions");
