// The test seams of host: how tests reset or replace what it holds.
import "./host";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { setAirlockMount } = testSeamsOf("airlock/host");
