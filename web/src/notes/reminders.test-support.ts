// The test seams of reminders: how tests reset or replace what it holds.
import "./reminders";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { _resetRemindersForTests } = testSeamsOf("notes/reminders");
