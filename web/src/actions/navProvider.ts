// The mounted canvas's inner navigation (tabs, slides, sheets, pages, photos):
// one provider at a time, registered by the canvas while it is mounted.

export interface NavTarget {
  id: string;
  label: string;
  kind: string;
}

export interface NavigationProvider {
  targets(): NavTarget[];
  goto(id: string): boolean;
  next(unit?: string): boolean;
  prev(unit?: string): boolean;
  up(): boolean;
}

let current: NavigationProvider | null = null;

/** Registers the canvas's provider; the answer unregisters it (only while it is still the one registered). */
export function registerNavigationProvider(p: NavigationProvider): () => void {
  current = p;
  return () => {
    if (current === p) current = null;
  };
}

export const navigationProvider = () => current;
