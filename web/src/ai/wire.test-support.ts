// The test seams of wire: how tests reset or replace what it holds.
import "./wire";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { resetEgressNotice } = testSeamsOf("ai/wire");
