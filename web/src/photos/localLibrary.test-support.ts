// The test seams of localLibrary: how tests reset or replace what it holds.
import "./localLibrary";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { setLocalLibraryStorage } = testSeamsOf("photos/localLibrary");
