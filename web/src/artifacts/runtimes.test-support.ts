// The test seams of runtimes: how tests reset or replace what it holds.
import "./runtimes";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _setLoadedRuntime } = testSeamsOf("artifacts/runtimes");
