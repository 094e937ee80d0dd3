// The Photos canvas's actions for the intent router: "show 5" opens the photo
// numbered 5, "number the photos" numbers the tiles on screen, "sort by year"
// groups the grid. Each sends the canvas's own surface operation.

import { dispatchDomAction, type Outcome } from "../core/actionBus";
import type { ActionSpec, Effect } from "../router";

const READ: Effect[] = [{ kind: "read", scope: "photos", reversibility: "free" }];
const arg = (name: string) => (m: RegExpMatchArray) => ({ [name]: m[1] });

export function photosPromptActions(): ActionSpec[] {
  return [
    {
      id: "photos.show_number",
      surface: "photos",
      label: "Show photo by number",
      description: "Opens the photo with that on-screen number in the viewer.",
      examples: ["show 5", "open 12", "view number 3"],
      flow: "in",
      effects: READ,
      patterns: [{ pattern: /^(?:show|open|view)\s+(?:number\s+|no\.?\s*|#\s*)?(\d+)[.!]?$/i, extract: arg("number") }],
      inputSchema: { properties: { number: { type: "string", description: "The number on the tile." } }, required: ["number"] },
      handler: (args): Outcome => dispatchDomAction("halm:photos-show-index", { number: Number(args.number) }),
    },
    {
      id: "photos.number_page",
      surface: "photos",
      label: "Number the photos",
      description: "Puts numbers on the photos on screen, so that one can be named by its number.",
      examples: ["number the photos", "number the page", "show numbers"],
      flow: "in",
      effects: READ,
      patterns: [/^(?:number\s+(?:the\s+)?(?:photos|page|tiles)|show\s+(?:the\s+)?numbers)[.!]?$/i],
      handler: (): Outcome => dispatchDomAction("halm:photos-number-page", {}),
    },
    {
      id: "photos.sort",
      surface: "photos",
      label: "Sort photos",
      description: "Sorts and groups the photos by year, month, date (newest first) or name.",
      examples: ["sort by year", "group by month", "sort by name"],
      flow: "in",
      effects: READ,
      patterns: [{ pattern: /^(?:sort|group|order)\s+(?:the\s+photos\s+)?by\s+(year|month|date|name)[.!]?$/i, extract: arg("key") }],
      inputSchema: { properties: { key: { type: "string", enum: ["year", "month", "date", "name"] } }, required: ["key"] },
      handler: (args): Outcome => dispatchDomAction("halm:photos-set-sort", { key: String(args.key ?? "") }),
    },
  ];
}
