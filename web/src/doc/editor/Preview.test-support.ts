// The test seams of Preview: how tests reset or replace what it holds.
import "./Preview";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { setDocxToMarkdown } = testSeamsOf("doc/editor/Preview");
