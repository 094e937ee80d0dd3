// The test seams of xml: how tests reset or replace what it holds.
import "./xml";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { readersForTests } = testSeamsOf("ooxml/xml");
