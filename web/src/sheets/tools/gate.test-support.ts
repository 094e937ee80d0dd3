// The test seams of gate: how tests reset or replace what it holds.
import "./gate";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { _resetSheetQuestionsForTests } = testSeamsOf("sheets/tools/gate");
