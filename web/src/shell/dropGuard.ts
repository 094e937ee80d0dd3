// Dropping a file anywhere must never navigate the web view away.

let zones = 0;

/** A mounted drop zone of the page; the answer unregisters it. */
export function registerDropZone(): () => void {
  zones += 1;
  let done = false;
  return () => {
    if (!done) zones -= 1;
    done = true;
  };
}

function carriesFiles(ev: DragEvent): boolean {
  const types = Array.from(ev.dataTransfer?.types ?? []);
  return types.includes("Files") || types.includes("application/x-moz-file");
}

export function installDropGuard(): void {
  window.addEventListener("dragover", (ev) => {
    if (carriesFiles(ev)) ev.preventDefault();
  });
  window.addEventListener("drop", (ev) => {
    if (zones === 0 && carriesFiles(ev)) ev.preventDefault();
  });
}
