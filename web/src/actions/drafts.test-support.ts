// The test seams of drafts: how tests reset or replace what it holds.
import "./drafts";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { setDraftClock, setDraftStorage } = testSeamsOf("actions/drafts");
