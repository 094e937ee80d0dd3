// The test seams of registry: how tests reset or replace what it holds.
import "./registry";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetRegistriesForTests, setPlatform, functionAudit, callBackend } = testSeamsOf("actions/registry");
