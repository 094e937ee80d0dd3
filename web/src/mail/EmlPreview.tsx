// A simple reading of .eml files in the preview pane: the main headers and
// the text body (for multipart content, its first text/plain part).

export interface EmlParts {
  headers: Record<string, string>;
  body: string;
}

export function parseEml(text: string): EmlParts {
  const norm = text.replace(/\r\n/g, "\n");
  const cut = norm.indexOf("\n\n");
  const head = cut < 0 ? norm : norm.slice(0, cut);
  let body = cut < 0 ? "" : norm.slice(cut + 2);
  const headers: Record<string, string> = {};
  for (const line of head.replace(/\n[ \t]+/g, " ").split("\n")) {
    const m = /^([A-Za-z-]+):\s*(.*)$/.exec(line);
    if (m) headers[m[1]!.toLowerCase()] = m[2]!;
  }
  const boundary = /boundary="?([^";]+)"?/i.exec(headers["content-type"] ?? "")?.[1];
  if (boundary && /multipart\//i.test(headers["content-type"] ?? "")) {
    const parts = body.split(`--${boundary}`);
    const plain = parts.find((p) => /content-type:\s*text\/plain/i.test(p.slice(0, p.indexOf("\n\n") + 1)));
    body = plain ? plain.slice(plain.indexOf("\n\n") + 2).trim() : "";
  }
  return { headers, body: body.trim() };
}

export function EmlPreview({ bytes }: { name: string; bytes: Uint8Array }) {
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return <p className="muted">Binary content — preview not available.</p>;
  }
  const { headers, body } = parseEml(text);
  return (
    <div className="eml-preview">
      {["from", "to", "cc", "subject", "date"].map((k) =>
        headers[k] ? (
          <div key={k}>
            <strong>{k[0]!.toUpperCase() + k.slice(1)}:</strong> {headers[k]}
          </div>
        ) : null,
      )}
      <pre>{body || "(empty body)"}</pre>
    </div>
  );
}
