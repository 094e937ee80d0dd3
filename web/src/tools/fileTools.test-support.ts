// The test seams of fileTools: what tests take from it.
import "./fileTools";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { FILE_TOOLS } = testSeamsOf("tools/fileTools");
