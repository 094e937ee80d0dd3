// The test seams of queue: how tests reset or replace what it holds.
import "./queue";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { resetQueueClock } = testSeamsOf("prompt/queue");
