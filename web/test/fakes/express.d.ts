// The few parts of express the MCP fake uses (the MCP SDK's server auth router
// runs on it; the package ships no types here).
declare module "express" {
  import type { IncomingMessage, Server, ServerResponse } from "node:http";

  export interface Request extends IncomingMessage {
    body?: unknown;
    query: Record<string, string | undefined>;
    path: string;
    headers: IncomingMessage["headers"];
  }
  export interface Response extends ServerResponse {
    status(code: number): Response;
    json(body: unknown): Response;
    send(body?: unknown): Response;
    redirect(url: string): void;
    set(name: string, value: string): Response;
  }
  export type NextFunction = (err?: unknown) => void;
  export type RequestHandler = (req: Request, res: Response, next: NextFunction) => unknown;
  export interface Application {
    (req: IncomingMessage, res: ServerResponse): void;
    use(...handlers: Array<string | RequestHandler | unknown>): Application;
    get(path: string, ...handlers: RequestHandler[]): Application;
    post(path: string, ...handlers: RequestHandler[]): Application;
    delete(path: string, ...handlers: RequestHandler[]): Application;
    all(path: string, ...handlers: RequestHandler[]): Application;
    listen(port: number, host: string, cb: () => void): Server;
  }
  interface Express {
    (): Application;
    json(o?: { limit?: string }): RequestHandler;
  }
  const express: Express;
  export default express;
}
