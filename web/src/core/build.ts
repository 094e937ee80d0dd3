// The build this page came from: the short commit id ("-dirty" when the tree
// had changes) and the build time, compiled in by the bundler.

export const BUILD_SHA: string = typeof __HALM_BUILD_SHA__ === "string" ? __HALM_BUILD_SHA__ : "unknown";
export const BUILD_TIME: string = typeof __HALM_BUILD_TIME__ === "string" ? __HALM_BUILD_TIME__ : "";
/** The maker's hosted hub, set at build time (empty when none was given). */
export const BUILD_HUB_URL: string = typeof __HALM_ZANU_HUB_URL__ === "string" ? __HALM_ZANU_HUB_URL__ : "";
/** The public MCP registry's server listing, set at build time (empty when none was given). */
export const BUILD_MCP_REGISTRY_URL: string = typeof __HALM_MCP_REGISTRY_URL__ === "string" ? __HALM_MCP_REGISTRY_URL__ : "";
/** The product's home page, set at build time (empty when none was given). */
export const BUILD_HOME_URL: string = typeof __HALM_HOME_URL__ === "string" ? __HALM_HOME_URL__ : "";
