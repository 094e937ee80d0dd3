// The test seams of search: how tests reset or replace what it holds.
import "./search";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { setOcrStorage } = testSeamsOf("photos/ocr/search");
