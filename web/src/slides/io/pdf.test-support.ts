// The test seams of pdf: what tests take from it.
import "./pdf";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { slidesIr } = testSeamsOf("slides/io/pdf");
