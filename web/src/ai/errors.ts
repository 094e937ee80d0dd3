// The errors every AI request reaches its caller with.

export const ZANU_STATUS_TEXTS: Readonly<Record<number, string>> = {
  401: "Unauthorized — check your Zanu Hub token in Settings.",
  403: "This feature needs an upgraded Zanu token — paste your Zanu token in Settings. (403: principal not authorized for this connector.)",
  429: "Rate limited by Zanu Hub — try again shortly.",
  502: "Zanu Hub upstream is unreachable — the connector backend may be down.",
};

export class ZanuError extends Error {
  readonly status: number;
  readonly transient?: boolean;
  /** The server's Retry-After, in seconds, when the failure carried one (the message is replaced by the status text). */
  retryAfterSec?: number;
  constructor(status: number, message: string, transient?: boolean) {
    super(message);
    this.name = "ZanuError";
    this.status = status;
    if (transient !== undefined) this.transient = transient;
  }
}

/** The message for a hub status, with the reply's body where the table uses it. */
export function zanuStatusMessage(status: number, body: string): string {
  if (status === 422) return `Content blocked by Zanu vault: ${body}`;
  const fixed = ZANU_STATUS_TEXTS[status];
  if (fixed) return fixed;
  return body !== "" ? body : `Zanu Hub error (HTTP ${status})`;
}

/** The three digits after "(HTTP " and before ")", else 0. */
export function statusInText(text: string): number {
  const m = /\(HTTP (\d{3})\)/.exec(text);
  return m ? Number(m[1]) : 0;
}

/** A core failure text as the hub error it stands for. */
export function zanuErrorFromFailure(text: string): ZanuError {
  const status = statusInText(text);
  const known = status === 422 || ZANU_STATUS_TEXTS[status] !== undefined;
  const e = new ZanuError(status, known ? zanuStatusMessage(status, text) : text);
  const after = /\[retry-after=(\d+)\]/.exec(text);
  if (after && Number(after[1]) > 0) e.retryAfterSec = Number(after[1]);
  return e;
}

export class ProviderDisabledError extends Error {
  readonly provider: string;
  constructor(provider: string) {
    super(
      provider === "zanu"
        ? "Zanu Hub is switched off in Settings → AI Models — nothing was sent to it."
        : `${provider} is switched off in Settings → AI Models — nothing was sent to it.`,
    );
    this.name = "ProviderDisabledError";
    this.provider = provider;
  }
}

export function providerToolsRefusal(provider: string, count: number): Error {
  return new Error(
    `${provider}: ${count} provider-native tool declaration(s) were supplied, but this adapter does not send them. ` +
      "Refusing rather than dropping them — a declaration silently not sent reads to the user as a capability that ran.",
  );
}
