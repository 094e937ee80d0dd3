// The test seams of onScreen: how tests reset or replace what it holds.
import "./onScreen";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { _resetSheetReadsForTests } = testSeamsOf("sheets/tools/onScreen");
