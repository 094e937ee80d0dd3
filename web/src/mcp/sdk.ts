// The parts of the MCP library the page uses at run time, in one chunk that
// loads with the first connection (through `mcpSdk`), not at start-up.

export { Client } from "@modelcontextprotocol/sdk/client/index.js";
export { auth, UnauthorizedError } from "@modelcontextprotocol/sdk/client/auth.js";
export { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
export { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
export { ResourceUpdatedNotificationSchema, ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";
export { CfWorkerJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/cfworker";
