// The test seams of read: how tests reset or replace what it holds.
import "./read";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { setWorkbookReader } = testSeamsOf("sheets/io/read");
