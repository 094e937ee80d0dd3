// The app-wide actions, gathered from their families into the one table the
// router learns them from; each action is declared once, in its family's file,
// and found by its id.

import type { ActionSpec } from "../router";
import { testSeams } from "../core/testSeams";
import { canvasTools } from "./canvasToolActions";
import { catalog } from "./catalogActions";
import { conversions } from "./conversionActions";
import { devAndMaps } from "./devActions";
import { menus } from "./menuActions";
import { inner, navigationTable } from "./navigationActions";
import { openers } from "./openerActions";
import { outside } from "./outsideActions";
import { pageExtras, pageMove, pages } from "./pageActions";
import { queue } from "./queueActions";
import { questions } from "./questionActions";
import { workspaceActions } from "./workspaceActions";

/** Every app-wide action this module owns. */
function appActionTable(places: readonly string[] = []): ActionSpec[] {
  return [...navigationTable(places), ...inner, ...menus, ...canvasTools, ...queue, ...outside, ...openers, ...devAndMaps, ...pages, ...pageExtras, pageMove, ...workspaceActions, ...questions, ...conversions, ...catalog];
}

/** Registers the table through the given registration (the router's in the app). */
export function registerAppActions(register: (spec: ActionSpec) => unknown, places: readonly string[] = []): void {
  for (const spec of appActionTable(places)) register(spec);
}

// What tests may reach here; they take it from ./appActions.test-support.
declare global {
  interface HalmTestSeams {
    "actions/appActions": { appActionTable: typeof appActionTable };
  }
}
testSeams("actions/appActions", { appActionTable });
