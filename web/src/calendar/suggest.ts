// Field suggestions: addresses the user really has (their own accounts, the
// mail on this device, the people already on their calendar; no invented
// contacts), times and dates.

import { listAccounts } from "../connections";
import { localDay } from "./ics";
import { allEvents } from "./model";

export interface Contact {
  label: string;
  address: string;
}

/** Addresses seen in cached mail, handed in by the mail feature. */
let mailContacts: () => Contact[] = () => [];
export function setMailContactsSource(f: (() => Contact[]) | null): void {
  mailContacts = f ?? (() => []);
}

const isAddress = (s: string) => /^[^\s@,<>]+@[^\s@,<>]+\.[^\s@,<>]+$/.test(s);

export function knownContacts(): Contact[] {
  const out = new Map<string, Contact>();
  const put = (address: string, label?: string) => {
    const a = address.trim();
    if (!isAddress(a) || out.has(a.toLowerCase())) return;
    out.set(a.toLowerCase(), { label: label?.trim() || a.slice(0, a.indexOf("@")), address: a });
  };
  for (const acc of listAccounts()) if (acc.identifier) put(acc.identifier, acc.displayName);
  for (const c of mailContacts()) put(c.address, c.label);
  for (const e of allEvents()) for (const a of e.attendees ?? []) put(a);
  return [...out.values()];
}

/** Entries whose label and address contain the typed text, at most 8; with nothing typed the first 6. */
export function emailSuggestions(typed: string, contacts: Contact[] = knownContacts()): Contact[] {
  const q = typed.trim().toLowerCase();
  if (!q) return contacts.slice(0, 6);
  return contacts.filter((c) => `${c.label} ${c.address}`.toLowerCase().includes(q)).slice(0, 8);
}

export const TIME_OFFERS = ["In 1 hour", "Today 3pm", "Today 5pm", "Tomorrow 9am", "Tomorrow 10am", "Tomorrow 2pm"] as const;

/** Today, tomorrow, +2, +3 and +7 days, as YYYY-MM-DD. */
export function dateOffers(now: Date = new Date()): string[] {
  return [0, 1, 2, 3, 7].map((n) => localDay(new Date(now.getFullYear(), now.getMonth(), now.getDate() + n)));
}
