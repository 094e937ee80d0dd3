// The test seams of xlsxStyles: what tests take from it.
import "./xlsxStyles";
import { testSeamsOf } from "../../core/testSeams.test-support";

export const { resolveColor } = testSeamsOf("sheets/io/xlsxStyles");
