import { describe, expect, it } from "vitest";
import { buildSlide, readStyleArg, regionStyles, validateSlideArgs, type Args } from "./args";

const refusedOf = (a: Args, item?: number) => {
  const v = validateSlideArgs(a, item);
  return "refused" in v ? v.refused : null;
};

describe("validating slide arguments", () => {
  it.each<[string, Args, string]>([
    ["chart not an object", { chart: "1,2" }, "`chart` must be an object like {kind, points:[{label, value}]}."],
    ["chart kind", { chart: { kind: "radar", points: [{ label: "a", value: 1 }] } }, "`chart.kind` must be one of: bar, pie, line."],
    ["chart data unreadable", { chart: { data: "no numbers here" } }, '`chart.data` had no readable "label: value" rows. Send `points: [{label, value}]` instead — it is unambiguous.'],
    ["chart points not a list", { chart: { points: { a: 1 } } }, "`chart.points` must be an array of {label, value}."],
    ["chart point not an object", { chart: { points: [{ label: "a", value: 1 }, 7] } }, "`chart.points[1]` must be an object {label, value}."],
    ["chart value not a number", { chart: { points: [{ label: "a", value: "lots" }] } }, '`chart.points[0].value` must be a number (got "lots").'],
    ["chart empty", { chart: { points: [] } }, "`chart.points` is empty — a chart needs at least one {label, value}."],
    ["table not an object", { table: [["a"]] }, "`table` must be an object like {headers:[…], rows:[[…]]}."],
    ["table rows not a list", { table: { rows: "a,b" } }, "`table.rows` must be an array of arrays of cell values."],
    ["table row not a list", { table: { rows: [["a"], "b"] } }, "`table.rows[1]` must be an array of cells (one entry per column)."],
    ["table empty", { table: { headers: [], rows: [] } }, "`table` is empty — send `headers` and/or `rows`."],
    ["emphasis not a list", { heading: "Hi", emphasis: { text: "Hi" } }, "`emphasis` must be a list of {text, …} objects."],
    ["emphasis item not an object", { heading: "Hi", emphasis: ["Hi"] }, "`emphasis[0]` must be an object with a `text` field."],
    ["emphasis without text", { heading: "Hi", emphasis: [{ bold: true }] }, "`emphasis[0].text` is required — the exact words to style, copied from the slide's text."],
    ["emphasis without styling", { heading: "Hi", emphasis: [{ text: "Hi" }] }, "`emphasis[0]` names no styling. Add at least one of: fontFamily, fontSize, color, bold, italic, underline."],
    [
      "emphasis with no text in the call",
      { emphasis: [{ text: "Hi", bold: true }] },
      "emphasis needs the words it applies to. Send the text you want emphasised in the same call (heading / subheading / body / blocks), or use headingStyle / bodyStyle to style the whole region.",
    ],
  ])("%s", (_name, a, reason) => {
    expect(refusedOf(a)).toBe(`(refused — ${reason})`);
  });

  it("prefixes list items with their slide number", () => {
    expect(refusedOf({ chart: { points: [] } }, 3)).toBe("(refused — slide 3: `chart.points` is empty — a chart needs at least one {label, value}.)");
  });

  it.each<[string, Args, string, string]>([
    ["heading", { heading: "<b>Big</b> news" }, "heading", "headingStyle"],
    ["subheading", { subheading: '<span style="color:red">x</span>' }, "subheading", "style"],
    ["body", { body: "<font color=red>x</font>" }, "body", "bodyStyle"],
    ["a bullet", { bullets: ["ok", "<strong>no</strong>"] }, "bullets[1]", "bodyStyle"],
    ["a block's meta", { blocks: [{ type: "quote", content: "q", meta: "<i>Ann</i>" }] }, "blocks[0].meta", "blocks[0].style"],
  ])("refuses styling markup in %s, naming the argument that styles it", (_n, a, field, arg) => {
    const r = refusedOf(a)!;
    expect(r.startsWith(`(refused — \`${field}\` contains styling markup (`)).toBe(true);
    expect(r).toContain(`set the type with the \`${arg}\` argument`);
    expect(r).toContain("fontFamily is one of: Inter Tight, Serif, Mono, Rounded");
  });

  it("lets code blocks hold markup and reads older chart rows", () => {
    const v = validateSlideArgs({ blocks: [{ type: "code", content: "<b>html</b>" }], chart: { kind: "pie", data: "North: 12\nSouth: 3.5" } });
    expect("ok" in v && v.ok.chart).toEqual({ kind: "pie", points: [{ label: "North", value: 12 }, { label: "South", value: 3.5 }] });
  });

  it("numbers unlabelled points and keeps at most 200", () => {
    const points = Array.from({ length: 250 }, (_, i) => ({ value: String(i) }));
    const v = validateSlideArgs({ chart: { points } });
    if (!("ok" in v)) throw new Error(v.refused);
    expect(v.ok.chart!.points).toHaveLength(200);
    expect(v.ok.chart!.points[4]).toEqual({ label: "5", value: 4 });
  });
});

describe("reading text styles", () => {
  it.each<[string, unknown, object | undefined, string[]]>([
    ["colour words with modifiers", { color: "light blue" }, { color: "#89b4fa" }, []],
    ["dark colours", { color: "dark red" }, { color: "#a73030" }, []],
    ["rgb()", { color: "rgb(1, 2, 3)" }, { color: "rgb(1, 2, 3)" }, []],
    ["short hex", { color: "#0f0" }, { color: "#00ff00" }, []],
    ["an unknown colour", { color: "blurple" }, undefined, ["s.color ignored: “blurple” is not a colour — use a name like red, a hex like #ff0000, or rgb(255, 0, 0)"]],
    ["an unknown field", { weight: 700, bold: true }, { bold: true }, ["s.weight ignored (a text style is fontFamily/fontSize/color/bold/italic/underline)"]],
    ["a font not in the deck", { fontFamily: "Comic Sans" }, undefined, ['s.fontFamily "Comic Sans" ignored (this deck has Inter Tight, Serif, Mono, Rounded)']],
    ["a size out of range", { fontSize: 400 }, { fontSize: 200 }, ["s.fontSize 400 clamped to 200px (8-200)"]],
    ["a fractional size", { fontSize: 21.6 }, { fontSize: 22 }, ["s.fontSize 21.6 clamped to 22px (8-200)"]],
    ["a boolean as text", { italic: "yes" }, undefined, ["s.italic ignored (must be true or false)"]],
  ])("%s", (_n, v, style, notes) => {
    const r = readStyleArg(v, "s");
    expect(r.style).toEqual(style);
    expect(r.notes).toEqual(notes);
  });

  it("reads a named font to its stored value", () => {
    expect(readStyleArg({ fontFamily: "serif" }, "s").style?.fontFamily).toContain("Georgia");
  });

  it("gives later arguments precedence per region", () => {
    const r = regionStyles({ fontSize: 30, style: { color: "red", bold: true }, headingFontSize: 50, headingStyle: { bold: false }, bodyFontSize: 24, bodyStyle: { color: "blue" } });
    expect(r.heading).toEqual({ fontSize: 50, color: "#ef4444", bold: false });
    expect(r.subheading).toEqual({ color: "#ef4444", bold: true });
    expect(r.body).toEqual({ fontSize: 24, color: "#3b82f6", bold: true });
  });
});

describe("building a slide", () => {
  const build = async (a: Args, index = 1, generateImage?: (p: string) => Promise<string | null>) => {
    const v = validateSlideArgs(a);
    if (!("ok" in v)) throw new Error(v.refused);
    const b = await buildSlide(a, v.ok, { index, generateImage });
    if ("refused" in b) throw new Error(b.refused);
    return b;
  };

  it("orders body, bullets, chart, table, then blocks, and styles every text block with the body style", async () => {
    const b = await build({
      heading: "  Plan  ",
      body: "We **ship**",
      bullets: ["one", "two"],
      chart: { points: [{ label: "Q1", value: 3 }] },
      table: { headers: ["a", "b"], rows: [[1, 2]] },
      blocks: [{ type: "quote", content: "Do it", meta: "Ann" }, { type: "text" }],
      bodyStyle: { color: "teal" },
    });
    const s = b.slide;
    expect(s.heading).toBe("Plan");
    expect(s.layout).toBe("idea");
    expect(s.blocks.map((x) => x.type)).toEqual(["text", "bullets", "chart", "table", "quote"]);
    expect(s.blocks[0]).toMatchObject({ content: "We ship", runs: [{ start: 3, end: 7, style: { bold: true } }] });
    expect(s.blocks[1]!.content).toBe("- one\n- two");
    expect(s.blocks[2]).toMatchObject({ content: "Q1: 3", meta: "bar" });
    expect(s.blocks[3]).toMatchObject({ content: "a\tb\n1\t2", tableData: { headers: ["a", "b"], rows: [["1", "2"]] } });
    for (const i of [0, 1, 4]) expect(s.blocks[i]!.style?.color).toBe("#14b8a6");
    expect(s.blocks[2]!.style).toBeUndefined();
    expect(s.id).toMatch(/^slide-[0-9a-f]{8}$/);
  });

  it("clamps block geometry with notes and strips a descriptor line sent back from a read", async () => {
    const b = await build({ blocks: [{ type: "text", content: "[text: flow]\nHello", frame: { x: 0, y: 0, width: 2, height: 50 }, z: 3 }] });
    expect(b.slide.blocks[0]).toMatchObject({ content: "Hello", frame: { width: 5 }, z: 3 });
    expect(b.notes).toContain("block 1 frame.width 2→5");
  });

  it("makes the first slide a cover whose first flow image becomes the backdrop", async () => {
    const png = "data:image/png;base64,AAAA";
    const b = await build({ heading: "Hi", blocks: [{ type: "image", content: png }] }, 0);
    expect(b.slide.layout).toBe("cover");
    expect(b.slide.blocks[0]).toMatchObject({ frame: { x: 0, y: 0, width: 100, height: 100 }, z: -1 });
  });

  it("applies emphasis exactly, then ignoring case, and refuses phrases found nowhere", async () => {
    const b = await build({ heading: "Revenue grew", body: "Costs fell", emphasis: [{ text: "costs", color: "red" }] });
    expect(b.slide.blocks[0]!.runs).toEqual([{ start: 0, end: 5, style: { color: "#ef4444" } }]);
    const a = { heading: "Revenue grew", emphasis: [{ text: "profit", bold: true }, { text: "loss", bold: true }] };
    const v = validateSlideArgs(a);
    const r = await buildSlide(a, "ok" in v ? v.ok : {}, { index: 1 }, 2);
    expect(r).toEqual({
      refused:
        "(refused — slide 2: emphasis “profit”, “loss” do not appear in this slide's text. Emphasis matches the words EXACTLY as written on the slide, so copy the phrase from the text you sent. Nothing was styled — fix the phrase or the text and send it again.)",
    });
  });

  it("embeds a generated picture at 16:9 unless the prompt names a shape, and ignores the prompt without a generator", async () => {
    const png = "data:image/png;base64,iVBORw0KGgo=";
    const b = await build({ heading: "Sea", imagePrompt: "a calm sea" }, 1, async () => png);
    expect(b.slide.blocks.at(-1)).toMatchObject({ type: "image", content: png });
    const none = await build({ heading: "Sea", imagePrompt: "a calm sea" }, 1);
    expect(none.slide.blocks).toEqual([]);
  });
});
