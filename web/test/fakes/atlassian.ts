/// <reference types="node" />
// A Jira/Confluence-like REST service: every route wants HTTP Basic
// authentication of "<email>:<token>", answers JSON, and takes multipart
// attachments only with the "X-Atlassian-Token: no-check" header.

import type { Route } from "./server";

export interface AtlassianOptions {
  email?: string;
  token?: string;
}

const unauthorized = { status: 401, body: { errorMessages: ["Client must be authenticated to access this resource."] } };

/** The file parts of a multipart body: name, file name, type and bytes. */
export function multipartFiles(contentType: string, bodyB64: string): Array<{ name: string; filename: string; type: string; bytes: Buffer }> {
  const boundary = /boundary="?([^";]+)"?/i.exec(contentType)?.[1];
  if (!boundary) return [];
  const body = Buffer.from(bodyB64, "base64");
  const sep = Buffer.from(`--${boundary}`);
  const out: Array<{ name: string; filename: string; type: string; bytes: Buffer }> = [];
  let at = body.indexOf(sep);
  while (at >= 0) {
    const next = body.indexOf(sep, at + sep.length);
    if (next < 0) break;
    const part = body.subarray(at + sep.length + 2, next - 2);
    const split = part.indexOf("\r\n\r\n");
    if (split > 0) {
      const head = part.subarray(0, split).toString("utf8");
      const filename = /filename="([^"]*)"/i.exec(head)?.[1];
      if (filename !== undefined) {
        out.push({
          name: /name="([^"]*)"/i.exec(head)?.[1] ?? "",
          filename,
          type: /content-type:\s*([^\r\n]+)/i.exec(head)?.[1]?.trim() ?? "",
          bytes: part.subarray(split + 4),
        });
      }
    }
    at = next;
  }
  return out;
}

export function atlassianRoutes(o: AtlassianOptions): Route[] {
  const email = o.email ?? "user@example.test";
  const expected = `Basic ${Buffer.from(`${email}:${o.token ?? "api-token"}`).toString("base64")}`;
  const authorized = (h: Record<string, string>) => h.authorization === expected;
  return [
    {
      method: "GET",
      path: "/rest/api/3/myself",
      handle: ({ req }) => (authorized(req.headers) ? { body: { emailAddress: email, displayName: "Test User", accountId: "acc-1" } } : unauthorized),
    },
    {
      method: "GET",
      path: "/rest/api/3/issue/*",
      handle: ({ req, rest }) => (authorized(req.headers) ? { body: { key: rest, fields: { summary: `Issue ${rest}` } } } : unauthorized),
    },
    {
      method: "POST",
      path: "/rest/api/3/issue",
      handle: ({ req, json }) => (authorized(req.headers) ? { status: 201, body: { key: "HALM-2", received: json ?? null } } : unauthorized),
    },
    {
      method: "POST",
      path: "/rest/api/3/issue/*",
      handle: ({ req }) => {
        if (!authorized(req.headers)) return unauthorized;
        if (req.headers["x-atlassian-token"] !== "no-check") return { status: 403, body: { errorMessages: ["XSRF check failed"] } };
        const files = multipartFiles(req.headers["content-type"] ?? "", req.bodyB64);
        return { body: files.map((f) => ({ filename: f.filename, mimeType: f.type, size: f.bytes.length })) };
      },
    },
  ];
}
