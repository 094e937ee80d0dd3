// The test seams of devActions: what tests reach inside it.
import "./devActions";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { devUrl } = testSeamsOf("actions/devActions");
