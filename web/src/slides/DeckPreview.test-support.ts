// The test seams of DeckPreview: how tests reset or replace what it holds.
import "./DeckPreview";
import { testSeamsOf } from "../core/testSeams.test-support";

export const { setPptxPreviewReader } = testSeamsOf("slides/DeckPreview");
