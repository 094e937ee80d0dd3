// The runtime libraries an artifact may use without the network: their
// published single-file builds travel with the page as text, loaded when a
// document first needs them, and are inlined as script elements. Libraries
// that are no longer shipped are known too, so the fence notice can say why
// they do not load.

import { testSeams } from "../core/testSeams";
export interface RuntimeLibrary {
  id: string;
  name: string;
  version: string;
  global: string;
  use: string;
  /** Usage in a document's own code or markup. */
  usage: RegExp[];
  /** The file name of a script tag that loads this library from the web. */
  file: RegExp;
  /** The files' texts, in load order. */
  load: () => Promise<string[]>;
}

const raw = (p: Promise<{ default: string }>) => p.then((m) => m.default);

export const RUNTIMES: readonly RuntimeLibrary[] = [
  {
    id: "three",
    name: "three.js",
    version: "0.160.1",
    global: "THREE",
    use: "3D scenes and WebGL",
    usage: [/\bnew\s+THREE\./],
    file: /(^|\/)three(\.module)?(\.min)?\.js$/i,
    load: async () => [await raw(import("../../node_modules/three/build/three.min.js?raw"))],
  },
  {
    id: "mermaid",
    name: "mermaid",
    version: "11.12.0",
    global: "mermaid",
    use: "flowcharts, sequence and state diagrams from text",
    usage: [/class\s*=\s*["']?(?:[^"'>]*\s)?mermaid\b/i, /\bmermaid\.(?:initialize|run|render)\s*\(/],
    file: /(^|\/)mermaid(\.esm)?(\.min)?\.m?js$/i,
    load: async () => [await raw(import("../../node_modules/mermaid/dist/mermaid.min.js?raw"))],
  },
  {
    id: "chartjs",
    name: "Chart.js",
    version: "4.5.0",
    global: "Chart",
    use: "ordinary charts",
    usage: [/\bnew\s+Chart\s*\(/],
    file: /(^|\/)chart(\.umd)?(\.min)?\.js$/i,
    load: async () => [await raw(import("../../node_modules/chart.js/dist/chart.umd.min.js?raw"))],
  },
  {
    id: "vega",
    name: "Vega-Lite",
    version: "5.30.0 / 5.23.0 / 6.29.0",
    global: "vegaEmbed",
    use: "declarative charts from a JSON specification",
    usage: [/\bvegaEmbed\s*\(/, /vega\.github\.io\/schema\/vega-lite/],
    file: /(^|\/)vega(-lite|-embed)?(@[\d.]+)?(\.min)?\.js$/i,
    load: async () =>
      Promise.all([
        raw(import("../../node_modules/vega/build/vega.min.js?raw")),
        raw(import("../../node_modules/vega-lite/build/vega-lite.min.js?raw")),
        raw(import("../../node_modules/vega-embed/build/vega-embed.min.js?raw")),
      ]),
  },
  {
    id: "d3",
    name: "D3",
    version: "7.9.0",
    global: "d3",
    use: "custom data-driven drawing",
    usage: [/\bd3\.[a-zA-Z]/],
    file: /(^|\/)d3(\.v\d+)?(\.min)?\.js$/i,
    load: async () => [await raw(import("../../node_modules/d3/dist/d3.min.js?raw"))],
  },
  {
    id: "anime",
    name: "anime.js",
    version: "3.2.2",
    global: "anime",
    use: "animation",
    usage: [/\banime\s*\(/, /\banime\.timeline\s*\(/],
    file: /(^|\/)anime(\.min)?\.js$/i,
    load: async () => [await raw(import("../../node_modules/animejs/lib/anime.min.js?raw"))],
  },
  {
    id: "marked",
    name: "marked",
    version: "15.0.7",
    global: "marked",
    use: "Markdown to HTML",
    usage: [/\bmarked\.parse\s*\(/],
    file: /(^|\/)marked(\.umd)?(\.min)?\.js$/i,
    load: async () => [await raw(import("../../node_modules/marked/lib/marked.umd.js?raw"))],
  },
];

export interface DroppedLibrary {
  name: string;
  why: string;
  instead: string;
  usage: RegExp[];
  file: RegExp;
}

export const DROPPED: readonly DroppedLibrary[] = [
  {
    name: "KaTeX",
    why: "its glyphs are separate font files, so an inlined copy renders boxes",
    instead: "write the formulas as MathML or plain HTML",
    usage: [/\bkatex\.render\s*\(/, /\brenderMathInElement\s*\(/],
    file: /katex/i,
  },
  {
    name: "Plotly",
    why: "it weighs 1.0 to 4.7 MB for charts Chart.js and Vega-Lite already draw",
    instead: "ask for the chart in Chart.js or Vega-Lite",
    usage: [/\bPlotly\.(?:newPlot|react|plot)\s*\(/],
    file: /plotly/i,
  },
  {
    name: "p5.js",
    why: "it weighs 1.1 MB for 2D drawing the Canvas covers",
    instead: "ask for the drawing on a plain canvas",
    usage: [/\bnew\s+p5\s*\(/],
    file: /(^|\/)p5(\.min)?\.js$/i,
  },
  {
    name: "GSAP",
    why: "its licence does not allow redistribution",
    instead: "ask for the animation in anime.js",
    usage: [/\bgsap\.(?:to|from|fromTo|timeline|set)\s*\(/],
    file: /gsap|TweenMax|TweenLite/i,
  },
];

/** A library build made safe to inline: its source-map line removed, "</script" escaped. */
export function prepareRuntimeSource(text: string): string {
  return text.replace(/^[ \t]*\/\/[#@] sourceMappingURL=.*$/gm, "").replace(/<\/(script)/gi, "<\\/$1");
}

const loaded = new Map<string, string[]>();
const loading = new Map<string, Promise<string[]>>();

/** Loads (once) and answers the prepared files of a library. */
export function loadRuntime(id: string): Promise<string[]> {
  const have = loaded.get(id);
  if (have) return Promise.resolve(have);
  let p = loading.get(id);
  if (!p) {
    const lib = RUNTIMES.find((r) => r.id === id);
    if (!lib) return Promise.reject(new Error(`no runtime library "${id}"`));
    p = lib.load().then((files) => {
      const prepared = files.map(prepareRuntimeSource);
      loaded.set(id, prepared);
      return prepared;
    });
    p.catch(() => loading.delete(id));
    loading.set(id, p);
  }
  return p;
}

/** The prepared files of a library already loaded, or undefined. */
export function loadedRuntime(id: string): string[] | undefined {
  return loaded.get(id);
}

/** For tests: a library's files as if loaded. */
function _setLoadedRuntime(id: string, files: string[] | undefined): void {
  if (files) loaded.set(id, files.map(prepareRuntimeSource));
  else loaded.delete(id);
}

// What tests may reset or replace here; they take it from ./runtimes.test-support.
declare global {
  interface HalmTestSeams {
    "artifacts/runtimes": { _setLoadedRuntime: typeof _setLoadedRuntime };
  }
}
testSeams("artifacts/runtimes", { _setLoadedRuntime });
