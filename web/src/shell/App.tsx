// The application view of the main window.

import { useEffect } from "react";
import { AppsRail } from "./AppsRail";
import { bootWorkspace } from "./boot";
import { CanvasViewport } from "./CanvasViewport";
import { PageRail } from "./PageRail";
import { ToastHost } from "./ToastHost";
import { TopBar } from "./TopBar";

export function App() {
  useEffect(() => {
    void bootWorkspace();
  }, []);
  return (
    <div className="app">
      <AppsRail />
      <PageRail />
      <main className="main">
        <TopBar />
        <CanvasViewport />
      </main>
      <ToastHost />
    </div>
  );
}
