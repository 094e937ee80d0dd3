// The deck format shared by the slides editor, its agent tools and the deck
// import and export.

export * from "./deck";
export * from "./colour";
export * from "./geometry";
export * from "./fit";
export * from "./markup";
export * from "./bullets";
export * from "./charts";
export * from "./markdown";
