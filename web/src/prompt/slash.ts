// Slash commands of the bar: block inserts, actions (with the prompt they
// are routed as) and the router's dry run.

export interface SlashCommand {
  id: string;
  trigger: string;
  label: string;
  kind: "block" | "action" | "prompt" | "route" | "imagegen";
  /** The registered action run when there is no prompt to route. */
  action?: string;
  /** The prompt the command is routed as; "<text>" is the rest of the line. */
  naturalize?: string;
  /** Runs its action with the text, instead of routing the prompt, while a canvas of this kind is current. */
  directOn?: string;
  aliases: string[];
}

const c = (trigger: string, label: string, kind: SlashCommand["kind"], more: Partial<SlashCommand> = {}): SlashCommand => ({
  id: trigger.slice(1),
  trigger,
  label,
  kind,
  aliases: [],
  ...more,
});

export const SLASH_COMMANDS: readonly SlashCommand[] = [
  c("/image", "Image", "block", { aliases: ["img"] }),
  c("/code", "Code Block", "block", { aliases: ["codeblock"] }),
  c("/table", "Table", "block", { aliases: ["grid"] }),
  c("/video", "Video", "block", { aliases: ["vid"] }),
  c("/imagegen", "Generate Image", "imagegen", { aliases: ["imggen"] }),
  c("/math", "Inline Math", "block", { aliases: ["inline"] }),
  c("/columns", "Columns", "block", { aliases: ["cols", "layout"] }),
  c("/equation", "Equation Block", "block", { aliases: ["eq"] }),
  c("/index", "Generate Index", "action", { action: "pack.generate_index", naturalize: "generate book index" }),
  c("/create", "New Document", "action", { action: "pack.create", naturalize: "create <text>", aliases: ["new"] }),
  c("/open", "Open Document", "action", { action: "pack.open_picker", naturalize: "open document" }),
  c("/list", "All Documents", "action", { action: "pack.open_picker", naturalize: "list documents", aliases: ["docs"] }),
  c("/listapps", "List Apps", "action", { action: "app.list_apps", naturalize: "list apps", aliases: ["apps"] }),
  c("/app", "Switch App", "action", { action: "app.switch_canvas", naturalize: "switch to <text>" }),
  c("/config", "Configuration", "action", { action: "app.open_config", naturalize: "open config", aliases: ["settings"] }),
  c("/summarise", "Summarise", "prompt", { naturalize: "summarise this page" }),
  c("/tldr", "TL;DR", "prompt", { naturalize: "tldr this page" }),
  c("/ask", "Ask page", "action", { action: "intent.ask", naturalize: "ask <text>", aliases: ["q", "question"] }),
  c("/goto", "Go to tab", "action", { action: "intent.goto", naturalize: "go to <text>", directOn: "browser", aliases: ["go", "switch"] }),
  c("/find", "Find tab", "action", { action: "intent.find", naturalize: "find tab <text>", directOn: "browser", aliases: ["where", "search"] }),
  c("/render", "Render artifact", "prompt", { naturalize: "render <text>" }),
  c("/route", "Explain route", "route", { aliases: ["whichapp"] }),
];

export const ROUTE_USAGE = "Usage: /route <prompt>  — e.g. /route go to sheets";
export const ROUTE_SHOW_MS = 9_000;
export const ROUTE_USAGE_MS = 4_000;

/** The command a typed name stands for (its trigger without "/" or an alias). */
export function commandNamed(name: string): SlashCommand | null {
  const n = name.toLowerCase();
  return SLASH_COMMANDS.find((s) => s.id === n || s.aliases.includes(n)) ?? null;
}

/** The menu's entries for a text that starts with "/" and has no blank yet. */
export function slashMenu(text: string): SlashCommand[] {
  if (!text.startsWith("/") || /\s/.test(text)) return [];
  const q = text.slice(1).toLowerCase();
  return SLASH_COMMANDS.filter((s) => s.id.startsWith(q) || s.label.toLowerCase().startsWith(q) || s.trigger.startsWith(`/${q}`) || s.aliases.some((a) => a.startsWith(q)));
}

export type SlashPlan =
  | { kind: "route-dry"; text: string }
  | { kind: "usage"; text: string }
  | { kind: "prompt"; prompt: string }
  | { kind: "action"; actionId: string; text: string }
  | { kind: "block"; id: string }
  | { kind: "imagegen"; prompt: string }
  | { kind: "unknown"; name: string };

/** What a submitted slash line does. */
export function planSlash(line: string, canvasKind: string | null = null): SlashPlan | null {
  const m = /^\/(\S+)\s*([\s\S]*)$/.exec(line.trim());
  if (!m) return null;
  const cmd = commandNamed(m[1]);
  const rest = m[2].trim();
  if (!cmd) return { kind: "unknown", name: m[1] };
  switch (cmd.kind) {
    case "route":
      return rest ? { kind: "route-dry", text: rest } : { kind: "usage", text: ROUTE_USAGE };
    case "block":
      return { kind: "block", id: cmd.id };
    case "imagegen":
      return { kind: "imagegen", prompt: rest };
    case "prompt":
      return { kind: "prompt", prompt: (cmd.naturalize ?? "").replace("<text>", rest).trim() };
    case "action":
      // The router has no patterns for the tab actions, so on the browser the line goes to them itself.
      if (rest && cmd.directOn && cmd.directOn === canvasKind) return { kind: "action", actionId: cmd.action!, text: rest };
      if (cmd.naturalize && (!cmd.naturalize.includes("<text>") || rest)) return { kind: "prompt", prompt: cmd.naturalize.replace("<text>", rest).trim() };
      return { kind: "action", actionId: cmd.action!, text: rest };
  }
}
