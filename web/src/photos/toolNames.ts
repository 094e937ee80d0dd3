// The photo tools' names and what the model is told about them on the Photos
// canvas: light enough for the canvas kind, which the start-up chunk holds,
// while the tools themselves load beside it.

const C = (v: string) => `agent_tools_canvas_context_photos_${v}`;
const T = (v: string) => `agent_tools_photos_${v}`;
export const PHOTO_TOOL_NAMES = {
  search: C("search_both"),
  searchText: C("search_text_both"),
  get: C("get_both"),
  groupBy: C("group_by_both"),
  show: C("show_both"),
  select: C("select_both"),
  numberPage: C("number_page_both"),
  liveNumbers: C("live_numbers_both"),
  edit: T("edit_interactive"),
  findDuplicates: T("find_duplicates_both"),
  trashDuplicates: T("trash_duplicates_interactive"),
  faceSearch: T("face_search_interactive"),
  peopleList: T("people_list_both"),
  rename: T("person_rename_interactive"),
  merge: T("people_merge_interactive"),
  together: T("people_together_interactive"),
  ocrSearch: T("ocr_search_both"),
  ocrScan: T("ocr_scan_interactive"),
} as const;
const N = PHOTO_TOOL_NAMES;

export const PHOTOS_AI_SYSTEM = [
  "You are looking at the user's photo library (the Photos canvas). Use the photo tools:",
  `- "photos from 2019" → ${N.search} with date_from 2019-01-01 and date_to 2019-12-31.`,
  `- "photos of beaches / sunsets" → ${N.searchText} (semantic search).`,
  `- "sort by year" → ${N.groupBy} with key year.`,
  `- "this day last year" → ${N.search} with today's date minus one year, one day either side.`,
  `- "show 5" → ${N.show} with number 5 (the number on the tile; ${N.numberPage} numbers the tiles on screen).`,
  `- duplicates → ${N.findDuplicates}, then after the user confirms ${N.trashDuplicates}.`,
  `- people → ${N.faceSearch} and ${N.peopleList}; text inside photos → ${N.ocrSearch}.`,
].join("\n");
