// The test seams of events: how tests reset or replace what it holds.
import "./events";
import { testSeamsOf } from "../testSeams.test-support";

export const { _resetDiagEventsForTests } = testSeamsOf("core/diagnostics/events");
