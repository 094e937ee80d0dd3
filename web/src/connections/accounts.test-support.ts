// The test seams of accounts: how tests reset or replace what it holds.
import "./accounts";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetAccountsForTests } = testSeamsOf("connections/accounts");
