// The test seams of sync: how tests reset or replace what it holds.
import "./sync";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetNotesSyncForTests, setNotesRepo } = testSeamsOf("notes/sync");
