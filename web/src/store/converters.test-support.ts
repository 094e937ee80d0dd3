// The test seams of converters: how tests reset or replace what it holds.
import "./converters";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetConvertersForTests } = testSeamsOf("store/converters");
