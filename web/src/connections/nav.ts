// Opening Settings at a section. The settings page sits floors above this
// code, so the start-up hands the opener in.

export type ConnectionsSection = "models" | "accounts" | "email" | "memory";

let opener: ((section: ConnectionsSection) => void) | null = null;

export function setSettingsOpener(f: ((section: ConnectionsSection) => void) | null): void {
  opener = f;
}

export function openSettingsSection(section: ConnectionsSection): void {
  if (opener) opener(section);
  else console.warn(`[connections] no settings opener installed; cannot open "${section}"`);
}
