// The test seams of conversation: how tests reset or replace what it holds.
import "./conversation";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { setConversationBackend } = testSeamsOf("prompt/conversation");
