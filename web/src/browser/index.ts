// The browser canvas: tabs shown in the shell's tab views, reader mode, the
// AI side panel, the visit history and the prompt bar's navigation router.

export { browserCanvas } from "./kind";
export { registerBrowser, routeBrowserPrompt } from "./register";
export { looksLikeNavigation } from "./router";

