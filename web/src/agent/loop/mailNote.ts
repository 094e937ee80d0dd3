// After a run that searched the mailbox, saw only cut previews and read
// nothing, the loop tells the model once that a preview cannot answer what a
// message says. This decides whether the prompt asked about content.

const MAIL = String.raw`(?:e-?mails?|mails?|messages?|threads?|repl(?:y|ies)|notes?)`;

const CONTENT_QUESTIONS: readonly RegExp[] = [
  /\b(?:password|passcode|credentials?|login|username|otp|token|api[ -]?key|secret|dial-in|deadline|due date)\b/i,
  /\b(?:verification|confirmation)\s+code\b/i,
  /\b(?:tracking|reference|invoice|order|account|serial|phone)\s+(?:number|no\.?|#)/i,
  /\b(?:amount|price|total|balance)\b/i,
  /\bmeeting\s+(?:time|link|id)\b/i,
  /\bwhat\s+(?:did|does|do|is|was|were|has|have)\b.{0,80}?\b(?:say|says|said|mention|mentions|ask|asks|want|wants|write|wrote|propose|suggest|decide|conclude|contain|contains|include|includes|about)\b/i,
  new RegExp(String.raw`\b(?:summari[sz]e|summary of|tl;?dr|gist of|details of|contents? of|what'?s in)\b.{0,80}?\b${MAIL}\b`, "i"),
  new RegExp(String.raw`\b(?:from|in|per|according to)\s+(?:that|this|the)\b.{0,40}?\b${MAIL}\b`, "i"),
  new RegExp(String.raw`\b(?:read|open|fetch|look at|check)\s+(?:it|that|this|them|the\s+${MAIL})\b`, "i"),
  new RegExp(String.raw`\btell me\s+(?:what|the|about|whether|if)\b.{0,80}?\b(?:${MAIL}|said|says)\b`, "i"),
];

/** Whether a prompt asks what a message says (rather than which messages exist). */
export function asksAboutMailContent(prompt: string): boolean {
  return CONTENT_QUESTIONS.some((re) => re.test(prompt));
}

/** The mark a search answer's cut preview carries. */
export const CUT_PREVIEW_MARK = "[CUT — NOT the message]";

export function unreadMailNote(searches: number): string {
  const times = searches === 1 ? "once" : `${searches} times`;
  return `(Host note: you searched the mailbox ${times} and found matching messages, but READ none of them — every preview you were shown was CUT, and a cut preview cannot answer a question about what a message SAYS. Before answering, call \`agent_tools_email_inbox_fetch_both\` with the \`id\` of each candidate you would answer from and quote from its "read_content" result. If the user only asked WHICH messages exist, say so and give your answer again.)`;
}
