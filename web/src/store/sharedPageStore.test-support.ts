// The test seams of sharedPageStore: how tests reset or replace what it holds.
import "./sharedPageStore";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetPageStoreForTests } = testSeamsOf("store/sharedPageStore");
