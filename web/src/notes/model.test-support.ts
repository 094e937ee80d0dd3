// The test seams of model: how tests reset or replace what it holds.
import "./model";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetNotesForTests, setNotesClock } = testSeamsOf("notes/model");
