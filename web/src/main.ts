import { invoke, isShell, listen } from "./bridge";

const HEARTBEAT_MS = 5000;

interface PageState {
  heartbeats: number;
  menuHistory: string[];
}

declare global {
  interface Window {
    __halmPage?: PageState & { invoke: typeof invoke };
  }
}

const state: PageState = { heartbeats: 0, menuHistory: [] };
window.__halmPage = { ...state, invoke, get heartbeats() { return state.heartbeats; }, get menuHistory() { return state.menuHistory; } };

function render(status: string): void {
  const root = document.getElementById("root");
  if (!root) return;
  root.innerHTML = "";
  const h1 = document.createElement("h1");
  h1.textContent = "Halm";
  const p = document.createElement("p");
  p.id = "status";
  p.textContent = status;
  const hist = document.createElement("p");
  hist.id = "menu-history";
  hist.textContent = state.menuHistory.join(" ");
  root.append(h1, p, hist);
}

async function beat(): Promise<void> {
  try {
    await invoke("webview_heartbeat");
    state.heartbeats += 1;
    render(`alive \u2014 ${state.heartbeats} heartbeat${state.heartbeats === 1 ? "" : "s"}`);
  } catch (e) {
    render(`core unreachable: ${String(e)}`);
  }
}

render(isShell() ? "starting\u2026" : "outside the Halm shell");
if (isShell()) {
  listen<string>("halm:menu-history", (payload) => {
    state.menuHistory.push(payload);
    render(`alive \u2014 ${state.heartbeats} heartbeats`);
  });
  void beat();
  setInterval(() => void beat(), HEARTBEAT_MS);
}
