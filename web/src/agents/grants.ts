// Act grants read from an agent's standing instructions: only instructions
// that speak of sending mail get one, scoped to the addresses they name (and
// the user's own when they mail the user), so a standing agent never mails
// anyone its owner did not write down.

import type { ActGrant } from "../agent/tools/types";

export const SEND_CUMULATIVE_CAP = 20;

const SENDS_MAIL =
  /\be-?mails?\s+(me|it|the|a|this|that|them|us)\b|\bsends?\s+(me\s+)?((a|an|the)\s+)?e-?mails?\b|\bsends?\b[^.]*?\b(by|via)\s+(e-?)?mail\b|\bmails?\s+(me|it|them|us)\b/i;

const MAILS_USER =
  /\b(e-?mail|emails|send|sends|mail|mails|forward|forwards)\s+(it\s+|this\s+|that\s+|them\s+)?(to\s+)?(me|myself|us)\b|\bto\s+(me|myself|us|my\s+inbox|my\s+e-?mail|my\s+address|my\s+mailbox)\b/i;

const ADDRESS = "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}";
const ITEM = `(?:${ADDRESS}|me|myself|us)`;
const JOIN = "\\s*(?:,|;|\\band\\b|&|\\+)\\s*";
// A list of addresses after a lead word; the mail verbs lead too, so "email me
// and bob@example.com" names both.
const LISTS = new RegExp(`\\b(?:to|at|cc|bcc|copy|copying|e-?mails?|mails?|send|sends|forward|forwards)\\s+(${ITEM}(?:${JOIN}${ITEM})*)`, "gi");
const ADDRESS_RE = new RegExp(ADDRESS, "g");

export const sendsMail = (instructions: string) => SENDS_MAIL.test(instructions);
export const mailsUser = (instructions: string) => MAILS_USER.test(instructions);

/** The addresses the instructions name after to, at, cc, bcc, copy or copying (and the mail verbs), lower-cased. */
export function namedAddresses(instructions: string): string[] {
  const out = new Set<string>();
  for (const m of instructions.matchAll(LISTS)) for (const a of m[1].match(ADDRESS_RE) ?? []) out.add(a.toLowerCase().replace(/\.$/, ""));
  return [...out];
}

/** The act grants of a set of instructions; own = the user's mailbox addresses. */
export function deriveActGrants(instructions: string, own: readonly string[]): ActGrant[] {
  if (!sendsMail(instructions)) return [];
  const scope = new Set<string>();
  if (mailsUser(instructions)) for (const a of own) scope.add(a.toLowerCase());
  for (const a of namedAddresses(instructions)) scope.add(a);
  if (!scope.size) return [];
  return [{ capability: "send", scope: [...scope], perActCap: scope.size, cumulativeCap: SEND_CUMULATIVE_CAP, period: "run" }];
}

/** "you (me@x), bob@y": the user's own addresses first, then the others. */
export function grantTargets(scope: readonly string[], own: readonly string[]): string {
  const mine = scope.filter((a) => own.includes(a));
  const others = scope.filter((a) => !own.includes(a));
  return [...(mine.length ? [`you (${mine.join(", ")})`] : []), ...others].join(", ");
}

/** The note written after an agent is created or updated ("" when it sends no mail). */
export function grantsNote(instructions: string, grants: readonly ActGrant[], own: readonly string[]): string {
  const send = grants.find((g) => g.capability === "send" && g.scope.length);
  if (send) return `; may email ${grantTargets(send.scope, own)} without asking — anyone else needs an edit`;
  if (!sendsMail(instructions)) return "";
  if (!own.length && mailsUser(instructions)) return "; it emails you, but no mailbox is connected to scope that to — it may not email anyone until one is";
  return '; it sends mail but its instructions name no recipient — it may not email anyone until you edit them (say "email me" or name the address)';
}
