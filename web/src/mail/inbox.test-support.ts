// The test seams of inbox: how tests reset or replace what it holds.
import "./inbox";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetInboxForTests } = testSeamsOf("mail/inbox");
