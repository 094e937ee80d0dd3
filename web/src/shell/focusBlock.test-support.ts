// The test seams of focusBlock: how tests reset or replace what it holds.
import "./focusBlock";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { resetFocusBlockForTests } = testSeamsOf("shell/focusBlock");
