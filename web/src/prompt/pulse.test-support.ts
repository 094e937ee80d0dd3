// The test seams of pulse: how tests replace the way it asks.
import "./pulse";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { setPulseAsker, overlayAsker } = testSeamsOf("prompt/pulse");
