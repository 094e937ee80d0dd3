// The test seams of scripts: how tests reset or replace what it holds.
import "./scripts";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { setSheetScriptRuntime } = testSeamsOf("sheets/scripts");
