// The test seams of client: how tests reset or replace what it holds.
import "./client";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetClientForTests } = testSeamsOf("mail/client");
