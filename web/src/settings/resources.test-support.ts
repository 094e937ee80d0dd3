// The test seams of resources: how tests reset or replace what it holds.
import "./resources";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetSettingsForTests } = testSeamsOf("settings/resources");
