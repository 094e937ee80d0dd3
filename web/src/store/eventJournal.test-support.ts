// The test seams of eventJournal: how tests reset or replace what it holds.
import "./eventJournal";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetEventJournalForTests } = testSeamsOf("store/eventJournal");
