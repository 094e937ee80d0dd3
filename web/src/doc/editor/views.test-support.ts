// The test seams of views: how tests reset or replace what it holds.
import "./views";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { _forgetAllowedHosts } = testSeamsOf("doc/editor/views");
