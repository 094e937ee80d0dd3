// Mail: the accounts and their credentials, the mail commands behind the
// caches, the mail canvas, the message view, compose, and the inbox query.

export { emailCanvas, EMAIL_AI_SYSTEM } from "./kind";
export { registerMail, openInboxView, mailActions, type MailHost } from "./register";
export { activeMailAccount, mailConnectionState, noMailAccountText, ownMailAddresses, hydrateMailAccounts, type MailAccount } from "./accounts";
export { fetchFolderPage, searchFolder, getMessage, getThread, buildSendArgs, splitAddresses, normaliseListing } from "./client";
export { compose, closeCompose, useCompose, COMPOSE_PLUGIN } from "./compose";
export { contextSummary } from "./handle";
export { inboxQuery, type InboxResult, type InboxRow } from "./query";
export { requestOpen, mailContacts } from "./inbox";
export { EmailAccountsList, AccountEditor, CacheSettings } from "./Settings";
