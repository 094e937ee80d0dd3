// The canvases of this build register here.

import { DocCanvas } from "./DocCanvas";
import { HomeCanvas } from "./HomeCanvas";
import { registerCanvas } from "./registry";
import { SettingsCanvas } from "../settings/SettingsCanvas";

export function registerBuiltInCanvases(): void {
  registerCanvas({ kind: "doc", label: "Document", component: DocCanvas });
  registerCanvas({ kind: "home", label: "Home", component: HomeCanvas });
  registerCanvas({ kind: "settings", label: "Settings", component: SettingsCanvas });
}
