// The formula engine's public surface.
export { evaluateFormula, evaluateSheet, MAX_LAMBDA_DEPTH, OPERATION_BUDGET, type EvalOptions, type FormulaRegistry, type JsAnswer } from "./engine";
export { FUNCTION_NAMES, matchesCriterion } from "./builtins";
export { parseRef, formatRef, colToIndex, indexToCol, expandRange, rangeRect, type CellPos } from "./refs";
export { shiftFormula, rippleFormula, type RippleEdit } from "./rewrite";
export { ERROR_STRINGS, PENDING_DISPLAY, isErrorString } from "./values";
