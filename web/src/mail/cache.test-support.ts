// The test seams of cache: how tests reset or replace what it holds.
import "./cache";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _closeCacheForTests } = testSeamsOf("mail/cache");
