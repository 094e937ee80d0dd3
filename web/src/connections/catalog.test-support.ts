// The test seams of catalog: how tests reset or replace what it holds.
import "./catalog";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _forgetClientSecretsForTests } = testSeamsOf("connections/catalog");
