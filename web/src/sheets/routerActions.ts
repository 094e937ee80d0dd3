// The sheet actions the intent router offers: each turns a prompt into a page
// event for the sheet editor on screen. With no sheet on screen the user is
// told so; a missing argument is asked for.

import { ask, dispatchDomAction, tell, type Outcome } from "../core/actionBus";
import type { ActionSpec, Effect } from "../router";

export const NO_SHEET_OPEN = "No sheet is open to do that on — open a sheet and try again.";
export const NO_SHEET_TO_SEARCH = "No sheet is open to search — open a sheet and try again.";
export const TAB_NAME = 'What should the sheet be called? — e.g. "rename sheet to Q3".';
export const WHICH_COLOUR = 'Which colour? Try a name like "red" or a hex like "#ff0000".';
export const WHICH_BACKGROUND = 'Which background colour? Try "yellow" or a hex like "#fff59d".';
export const FIND_WHAT = 'Find what? Name the text — e.g. "find revenue".';
export const HIGHLIGHT_WHAT = 'Highlight what? Describe it — e.g. "highlight the overdue rows".';

const GRID: Effect[] = [{ kind: "write", scope: "sheet:grid", reversibility: "undo_within_s" }];
const TABS: Effect[] = [{ kind: "write", scope: "sheet:tabs", reversibility: "undo_within_s" }];
const TAB_DELETE: Effect[] = [{ kind: "delete", scope: "sheet:tabs", reversibility: "destructive" }];
const CELLS: Effect[] = [{ kind: "write", scope: "sheet:cells", reversibility: "undo_within_s" }];
const SELECTION: Effect[] = [{ kind: "read", scope: "sheet:selection", reversibility: "free" }];

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");

/** Surrounding quotes and trailing punctuation are not part of what is searched for. */
export const cleanQuery = (text: string): string =>
  text
    .trim()
    .replace(/[.!?,;:]+$/, "")
    .trim()
    .replace(/^(["'“‘])(.*)(["'”’])$/s, "$2")
    .trim();

function send(name: string, detail: Record<string, unknown>, unhandled = NO_SHEET_OPEN): Outcome {
  const out = dispatchDomAction(name, detail);
  return out.kind === "unhandled" ? tell(unhandled) : out;
}

const CELL_WORDS = String.raw`(?:cells?|rows?|columns?|entries|items|values)`;

export function sheetRouterActions(): ActionSpec[] {
  return [
    {
      id: "sheet.insert_row",
      surface: "sheet",
      label: "Insert Row",
      description: "Inserts a blank row above or below the selected row of the open sheet.",
      examples: ["insert a row", "add a row below", "insert row above"],
      flow: "in",
      effects: GRID,
      patterns: [/^(?:insert|add)\s+(?:a\s+)?(?:new\s+)?row(?:\s+(?<position>above|below))?(?:\s+(?:this|here|the\s+selection))?$/i],
      handler: (args) => send("halm:sheet-op", { op: "insert-row", position: str(args.position).toLowerCase() === "above" ? "above" : "below" }),
    },
    {
      id: "sheet.delete_row",
      surface: "sheet",
      label: "Delete Row",
      description: "Deletes the selected rows of the open sheet.",
      examples: ["delete this row", "remove the row", "delete the selected rows"],
      flow: "in",
      effects: GRID,
      patterns: [/^(?:delete|remove)\s+(?:this\s+|the\s+)?(?:selected\s+)?rows?$/i],
      handler: () => send("halm:sheet-op", { op: "delete-rows" }),
    },
    {
      id: "sheet.insert_col",
      surface: "sheet",
      label: "Insert Column",
      description: "Inserts a blank column before or after the selected column of the open sheet.",
      examples: ["insert a column", "add a column after", "insert column before"],
      flow: "in",
      effects: GRID,
      patterns: [/^(?:insert|add)\s+(?:a\s+)?(?:new\s+)?col(?:umn)?(?:\s+(?<position>before|after))?(?:\s+(?:this|here|the\s+selection))?$/i],
      handler: (args) => send("halm:sheet-op", { op: "insert-col", position: str(args.position).toLowerCase() === "before" ? "before" : "after" }),
    },
    {
      id: "sheet.delete_col",
      surface: "sheet",
      label: "Delete Column",
      description: "Deletes the selected columns of the open sheet.",
      examples: ["delete this column", "remove the column", "delete the selected columns"],
      flow: "in",
      effects: GRID,
      patterns: [/^(?:delete|remove)\s+(?:this\s+|the\s+)?(?:selected\s+)?col(?:umn)?s?$/i],
      handler: () => send("halm:sheet-op", { op: "delete-cols" }),
    },
    {
      id: "sheet.add_tab",
      surface: "sheet",
      label: "Add Sheet",
      description: "Adds a new sheet tab to the open workbook.",
      examples: ["add a sheet", "new tab", "create another sheet"],
      flow: "in",
      effects: TABS,
      patterns: [/^(?:add|create|new|insert)\s+(?:a\s+|another\s+)?(?:new\s+)?(?:sheet|tab)$/i],
      handler: () => send("halm:sheet-tab-op", { kind: "add" }),
    },
    {
      id: "sheet.rename_tab",
      surface: "sheet",
      label: "Rename Sheet",
      description: "Renames the active sheet tab of the open workbook.",
      examples: ["rename sheet to Q3", "rename this tab to Budget", "call this sheet Totals"],
      flow: "in",
      effects: TABS,
      handlesMissing: true,
      patterns: [/^(?:rename|call)\s+(?:the\s+|this\s+)?(?:sheet|tab)(?:\s+(?:to\s+)?(?<name>.+))?$/i],
      handler: (args) => {
        const name = cleanQuery(str(args.name));
        return name ? send("halm:sheet-tab-op", { kind: "rename", name }) : ask(TAB_NAME);
      },
    },
    {
      id: "sheet.delete_tab",
      surface: "sheet",
      label: "Delete Sheet",
      description: "Deletes the active sheet tab of the open workbook and everything on it.",
      examples: ["delete this sheet", "remove the tab", "delete the current sheet"],
      flow: "in",
      effects: TAB_DELETE,
      patterns: [/^(?:delete|remove)\s+(?:this\s+|the\s+)?(?:current\s+)?(?:sheet|tab)$/i],
      handler: () => send("halm:sheet-tab-op", { kind: "delete" }),
    },
    {
      id: "sheet.format_text_color",
      surface: "sheet",
      label: "Text Colour",
      description: "Sets the text colour of the selected cells of the open sheet.",
      examples: ["make the text red", "text colour blue", "colour the text #ff0000"],
      flow: "in",
      effects: CELLS,
      handlesMissing: true,
      patterns: [/^(?:make\s+(?:the\s+)?text|(?:set\s+(?:the\s+)?)?(?:text|font)\s+colou?r(?:\s+to)?|colou?r\s+(?:the\s+)?text)(?:\s+(?<value>.+))?$/i],
      handler: (args) => {
        const value = cleanQuery(str(args.value));
        return value ? send("halm:sheet-format", { command: "color", value }) : ask(WHICH_COLOUR);
      },
    },
    {
      id: "sheet.format_cell_background",
      surface: "sheet",
      label: "Cell Background",
      description: "Sets the background colour of the selected cells of the open sheet.",
      examples: ["make the background yellow", "cell background green", "fill the cells with #fff59d"],
      flow: "in",
      effects: CELLS,
      handlesMissing: true,
      patterns: [
        /^(?:make\s+(?:the\s+)?(?:cell\s+)?background|(?:set\s+(?:the\s+)?)?(?:cell\s+)?background(?:\s+colou?r)?(?:\s+to)?)(?:\s+(?<value>.+))?$/i,
        /^fill\s+(?:the\s+)?(?:cells?|selection)(?:\s+(?:with\s+)?(?<value>.+))?$/i,
      ],
      handler: (args) => {
        const value = cleanQuery(str(args.value));
        return value ? send("halm:sheet-format", { command: "background", value }) : ask(WHICH_BACKGROUND);
      },
    },
    {
      id: "sheet.find",
      surface: "sheet",
      label: "Find in sheet",
      description: "Finds and highlights the cells of the open sheet that hold a text.",
      examples: ["find revenue", "highlight cells containing overdue", "select all cells that say done"],
      flow: "out",
      effects: SELECTION,
      handlesMissing: true,
      patterns: [
        /^find(?:\s+(?<query>.+))?$/i,
        /^(?:highlight|select|mark)\s+(?:all\s+)?cells?\s+(?:with|containing|matching|equal\s+to|that\s+(?:says?|contains?|ha(?:s|ve)))(?:\s+(?<query>.+))?$/i,
      ],
      handler: (args) => {
        const query = cleanQuery(str(args.query));
        return query ? send("halm:sheet-find", { query }, NO_SHEET_TO_SEARCH) : ask(FIND_WHAT);
      },
    },
    {
      id: "sheet.highlight_semantic",
      surface: "sheet",
      label: "Highlight by meaning",
      description: "Highlights the rows, cells or columns of the open sheet that match a described meaning.",
      examples: ["highlight the overdue rows", "mark rows where the amount is negative", "highlight everything about pricing"],
      flow: "out",
      effects: SELECTION,
      handlesMissing: true,
      patterns: [
        new RegExp(String.raw`^(?:highlight|mark|select)\s+(?:the\s+)?(?:rows|cells|columns)\s+(?:where|that|about|relevant\s+to|regarding|with)(?:\s+(?<about>.+))?$`, "i"),
        /^(?:highlight|mark)\s+(?:everything|anything)\s+(?:about|relevant\s+to|related\s+to|regarding)(?:\s+(?<about>.+))?$/i,
        new RegExp(String.raw`^(?:highlight|mark|select)\s+(?:the\s+)?(?<about>(?:overdue|pending|completed|done|empty|blank|duplicate|negative|positive|outlier|missing|top|bottom|highest|lowest))\s+${CELL_WORDS}$`, "i"),
      ],
      handler: (args, ctx) => {
        if (!cleanQuery(str(args.about))) return ask(HIGHLIGHT_WHAT);
        return send("halm:sheet-semantic", { instruction: str(ctx.prompt) || str(args.about) }, NO_SHEET_TO_SEARCH);
      },
    },
  ];
}
