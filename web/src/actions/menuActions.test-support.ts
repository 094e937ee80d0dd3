// The test seams of menuActions: what tests reach inside it.
import "./menuActions";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { clickTargetsHere } = testSeamsOf("actions/menuActions");
