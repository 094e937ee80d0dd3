// The test seams of lane: how tests reset or replace what it holds.
import "./lane";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { resetRouter, pendingQuestion } = testSeamsOf("router/lane");
