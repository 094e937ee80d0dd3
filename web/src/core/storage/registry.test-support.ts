// The test seams of the storage registry: how tests look a concrete key up.
import "./registry";
import { testSeamsOf } from "../testSeams.test-support";

export const { registryEntry } = testSeamsOf("core/storage/registry");
