// The MCP library's loader. An error of the library can only exist once the
// library has loaded, so checking one needs no load.

type Sdk = typeof import("./sdk");
let loaded: Sdk | null = null;

export async function mcpSdk(): Promise<Sdk> {
  return (loaded ??= await import("./sdk"));
}

export const isUnauthorizedError = (e: unknown): boolean => loaded !== null && e instanceof loaded.UnauthorizedError;
