// The test seams of config: how tests reset or replace what it holds.
import "./config";
import { testSeamsOf } from "../testSeams.test-support";

export const { _resetConfigForTests } = testSeamsOf("core/storage/config");
