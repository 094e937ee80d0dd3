// The test seams of declare: how tests reset or replace what it holds.
import "./declare";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { resetRunAnywayMemory } = testSeamsOf("agent/declaration/declare");
