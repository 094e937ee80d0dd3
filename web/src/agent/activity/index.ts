// The agent activity centre: the store runs post into, the intake of a
// turn's loop events, and the consent asker that puts requests on the card.

import { setConsentAsker } from "../tools/consent";
import { requestConfirm } from "./store";

export * from "./store";
export * from "./intake";

setConsentAsker(requestConfirm);
export * from "./install";
export * from "./outputTools";
export * from "./mirror";
export { ActivityCenter, AgentMarkdown } from "./ActivityCenter";

