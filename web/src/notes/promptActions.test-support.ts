// The test seams of promptActions: how tests reset or replace what it holds.
import "./promptActions";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetPromptActionsForTests } = testSeamsOf("notes/promptActions");
