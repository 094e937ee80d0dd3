// The application view of the main window.

import { ActivityLog } from "../settings/ActivityLog";
import { BUILD_SHA, BUILD_TIME, shortBuildId } from "./startup";
import { ToastHost } from "./ToastHost";

export function App() {
  return (
    <div className="app">
      <header className="topbar">
        <strong>Halm</strong>
        <span className="build" title={`Build ${BUILD_SHA} · ${BUILD_TIME}`}>
          {shortBuildId()}
        </span>
      </header>
      <main className="viewport">
        <ActivityLog />
      </main>
      <ToastHost />
    </div>
  );
}
