// The formula engine's public surface.
export { evaluateSheet, type FormulaRegistry } from "./engine";
export { FUNCTION_NAMES } from "./builtins";
export { parseRef, formatRef, colToIndex, indexToCol, expandRange, rangeRect } from "./refs";
export { shiftFormula, rippleFormula } from "./rewrite";
export { PENDING_DISPLAY, isErrorString } from "./values";
