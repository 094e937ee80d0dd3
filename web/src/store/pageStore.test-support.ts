// The test seams of pageStore: how tests reset or replace what it holds.
import "./pageStore";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetPageStoreForTests } = testSeamsOf("store/pageStore");
