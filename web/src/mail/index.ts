// Mail: the accounts and their credentials, the mail commands behind the
// caches, the mail canvas, the message view, compose, and the inbox query.

export { emailCanvas } from "./kind";
export { registerMail } from "./register";
export { ownMailAddresses, type MailAccount } from "./accounts";

export { compose, closeCompose, useCompose, COMPOSE_PLUGIN } from "./compose";

export { mailContacts } from "./inbox";
export { promptText } from "./handle";
export type { CachedMessage } from "./cache";
export { registerMailRailAgents } from "./railAgents";
export { EmailAccountsList, AccountEditor, CacheSettings } from "./Settings";
