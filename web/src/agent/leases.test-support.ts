// The test seams of leases: how tests reset or replace what it holds.
import "./leases";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { setLeaseStore } = testSeamsOf("agent/leases");
