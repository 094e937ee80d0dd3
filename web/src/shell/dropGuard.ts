// Dropping a file anywhere must never navigate the web view away.

function carriesFiles(ev: DragEvent): boolean {
  const types = Array.from(ev.dataTransfer?.types ?? []);
  return types.includes("Files") || types.includes("application/x-moz-file");
}

export function installDropGuard(): void {
  window.addEventListener("dragover", (ev) => {
    if (carriesFiles(ev)) ev.preventDefault();
  });
  // The page's drop targets take their files in their own handlers, before
  // the event reaches the window; what is left must not be opened as a page.
  window.addEventListener("drop", (ev) => {
    if (carriesFiles(ev)) ev.preventDefault();
  });
}
