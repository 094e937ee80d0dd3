import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { freshWorkspace } from "../../test/workspace";
import { StartScreen } from "./ArtifactCanvas";

it("the start screen's format chips and examples fill the prompt bar instead of the clipboard", () => {
  freshWorkspace();
  const seen: unknown[] = [];
  const on = (e: Event) => seen.push((e as CustomEvent).detail);
  window.addEventListener("halm:set-prompt", on);
  const el = document.createElement("div");
  document.body.appendChild(el);
  const root = createRoot(el);
  act(() => root.render(<StartScreen pageId="p" />));
  const button = (text: string) => [...el.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;
  act(() => button("Vega-Lite").click());
  act(() => button("/render a flowchart of our release process").click());
  expect(seen).toEqual([
    { value: "/render as vega-lite: ", focus: true },
    { value: "/render a flowchart of our release process", focus: true },
  ]);
  expect(el.textContent).not.toContain("Copied");
  window.removeEventListener("halm:set-prompt", on);
  act(() => root.unmount());
  el.remove();
});
