// The test seams of labels: what tests take from it.
import "./labels";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { fileLabel } = testSeamsOf("files/labels");
