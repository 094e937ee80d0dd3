// The test seams of http: how tests reset or replace what it holds.
import "./http";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { setConnectionsFetch } = testSeamsOf("connections/http");
