// The test seams of connect: how tests reset or replace what it holds.
import "./connect";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetGmailCheckForTests } = testSeamsOf("connections/connect");
