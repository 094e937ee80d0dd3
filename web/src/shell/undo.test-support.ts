// The test seams of undo: how tests reset or replace what it holds.
import "./undo";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetUndoForTests } = testSeamsOf("shell/undo");
