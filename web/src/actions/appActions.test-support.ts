// The test seams of appActions: what tests reach inside it.
import "./appActions";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { appActionTable } = testSeamsOf("actions/appActions");
