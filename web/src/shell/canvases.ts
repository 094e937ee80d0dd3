// The canvases of this build register here.

import { DocCanvas } from "../docs";
import { HomeCanvas } from "../home";
import { registerCanvas } from "../canvas/registry";
import { SettingsCanvas } from "../settings";

export function registerBuiltInCanvases(): void {
  registerCanvas({ kind: "doc", label: "Document", component: DocCanvas });
  registerCanvas({ kind: "home", label: "Home", component: HomeCanvas });
  registerCanvas({ kind: "settings", label: "Settings", component: SettingsCanvas });
}
