// The test seams of reader: how tests reset or replace what it holds.
import "./reader";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { _forgetParsedForTests } = testSeamsOf("mail/tools/reader");
